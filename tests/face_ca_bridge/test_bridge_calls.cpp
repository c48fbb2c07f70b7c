// The bridge's plain-record exports against the fake service: what reaches
// the service byte for byte, what comes back, and how every fault ends.
#include <android/log.h>
#include <face_ca_bridge.h>

#include <functional>
#include <string>

#include "bridge_fixture.h"
#include "log_capture.h"

namespace fakefu {
namespace {

// Every output the exports can write, filled with a canary so a write on a failure path shows.
struct Outputs {
  face_congfig config;
  double scores[3];
  VADIDTeeFaceCompareScore score;
  long random;
  enroll_result enroll;
  char verifyOut[100];
  unsigned verifyLen;
  // The whole struct, padding included, is filled with 0xa5. untouched compares it byte for byte
  // with a fresh instance, so any write at all shows up.
  Outputs() { memset(static_cast<void*>(this), 0xa5, sizeof *this); }
  bool untouched() const {
    Outputs fresh;
    return memcmp(this, &fresh, sizeof *this) == 0;
  }
};

struct Inputs {
  std::vector<uint8_t> block = pattern(10000, 3);
  VADIDSavedFeature feature{};
  face_congfig config{};
  hw_auth_token_t token{};
  std::vector<uint8_t> name = pattern(260, 9);
  // A feature length of 16 and a name length of 4 lie within the limits the bridge accepts: up to
  // 8192 and 257 in the tests below.
  Inputs() {
    feature.feature_len = 16;
    config.name_len = 4;
  }
};

struct ExportCase {
  const char* name;
  Method method;
  bool replies;  // answers through a callback
  int okResult;  // result for a zero-filled success reply, or for the value 42
  std::function<int(Inputs&, Outputs&)> call;
  std::function<int()> callWithNullRecord;  // empty when the export takes no record
};

// pre_get_random returns 1 when the random value is 0 and 0 otherwise, so both the success value
// 42 and the status 3 map to 0.
int randomResult(int64_t v) { return v == 0 ? 1 : 0; }

// Exports with no null-record lambda take no record, or, like pre_save_tee, accept a null block,
// as BlockArgumentsPassUnchanged shows.
std::vector<ExportCase> exportCases() {
  return {
      {"init_ta", Method::initTa, true, 0,
       [](Inputs&, Outputs& o) { return tolm_face_hidl_init_ta(&o.config); },
       [] { return tolm_face_hidl_init_ta(nullptr); }},
      {"pre_read_config", Method::preReadConfig, true, 0,
       [](Inputs&, Outputs& o) { return tolm_face_hidl_pre_read_config(&o.config); },
       [] { return tolm_face_hidl_pre_read_config(nullptr); }},
      {"facepp_compare", Method::faceppCompare, true, 0,
       [](Inputs& in, Outputs& o) {
         return tolm_face_hidl_facepp_compare(1.5f, 2.5f, in.block.data(), 3, 4, 5, o.scores);
       },
       [] {
         double out[3];
         // out is a valid buffer, so only the null block can cause the -1.
         return tolm_face_hidl_facepp_compare(1.f, 2.f, nullptr, 3, 4, 5, out);
       }},
      {"facepp_3d_compare", Method::facepp3dCompare, true, 0,
       [](Inputs& in, Outputs& o) { return tolm_face_hidl_facepp_3d_compare(&in.feature, 6, &o.score); },
       [] {
         VADIDTeeFaceCompareScore s;
         return tolm_face_hidl_facepp_3d_compare(nullptr, 6, &s);
       }},
      {"pre_enroll_tee", Method::preEnrollTee, true, 0,
       [](Inputs& in, Outputs& o) { return tolm_face_hidl_pre_enroll_tee(&o.enroll, &in.token); },
       [] {
         hw_auth_token_t t{};
         return tolm_face_hidl_pre_enroll_tee(nullptr, &t);
       }},
      {"pre_verify_tee", Method::preVerifyTee, true, 0,
       [](Inputs&, Outputs& o) { return tolm_face_hidl_pre_verify_tee(1, 2, 3, o.verifyOut, &o.verifyLen); },
       [] {
         // len is valid, so only the null output buffer can cause the -1.
         unsigned len;
         return tolm_face_hidl_pre_verify_tee(1, 2, 3, nullptr, &len);
       }},
      {"pre_set_facepp_enroll_status", Method::preSetFaceppEnrollStatus, false, 42,
       [](Inputs& in, Outputs&) {
         return tolm_face_hidl_pre_set_facepp_enroll_status(1, reinterpret_cast<char*>(in.block.data()), 2);
       },
       [] { return tolm_face_hidl_pre_set_facepp_enroll_status(1, nullptr, 2); }},
      {"pre_save", Method::preSave, false, 42,
       [](Inputs& in, Outputs&) { return tolm_face_hidl_pre_save(&in.config); },
       [] { return tolm_face_hidl_pre_save(nullptr); }},
      {"close_ta", Method::closeTa, false, 42, [](Inputs&, Outputs&) { return tolm_face_hidl_close_ta(); },
       nullptr},
      {"facepp_set_package_name", Method::faceppSetPackageName, false, 42,
       [](Inputs&, Outputs&) { return tolm_face_hidl_facepp_set_package_name("com.example", 11); },
       [] { return tolm_face_hidl_facepp_set_package_name(nullptr, 11); }},
      {"pre_get_random", Method::preGetRandom, false, randomResult(42),
       [](Inputs&, Outputs& o) { return tolm_face_hidl_pre_get_random(&o.random); },
       [] { return tolm_face_hidl_pre_get_random(nullptr); }},
      {"pre_save_tee", Method::preSaveTee, false, 42,
       [](Inputs& in, Outputs&) {
         return tolm_face_hidl_pre_save_tee(1, reinterpret_cast<char*>(in.name.data()), 2, 3);
       },
       nullptr},
      {"init_enroll_tee", Method::initEnrollTee, false, 42,
       [](Inputs&, Outputs&) { return tolm_face_hidl_init_enroll_tee(); }, nullptr},
      {"check_model_update_tee", Method::processCheckModelUpdateTee, false, 42,
       [](Inputs&, Outputs&) { return tolm_check_hidl_if_model_update_tee(); }, nullptr},
  };
}

class BridgeCalls : public BridgeTest {
 protected:
  // A fresh fake starts with no calls and no scripts, and install resets the lookup count.
  void reinstall() {
    FakeFaceUnlock::uninstall();
    fake = FakeFaceUnlock::install();
  }
  // A success reply: zero-filled, except that a verification carries a token.
  void scriptSuccess(Method m) {
    // The verification reply carries length 69, the only length that succeeds (see
    // VerifyCopiesOnlyATokenOfSixtyNineBytes). The value 42 serves value-returning methods; answer
    // never reads it.
    if (m == Method::preVerifyTee) {
      VerifyResult r{};
      r.length = 69;
      fake->setReply(m, r);
    }
    fake->setValue(m, 42);
  }
};

// For each export it checks success, a null record, no service, a transport error, and status 3.
// Callback exports are also checked with a callback that never runs. Every failure must return -1
// and leave all outputs untouched.
TEST_F(BridgeCalls, EveryExportMapsEachOutcome) {
  for (const ExportCase& c : exportCases()) {
    SCOPED_TRACE(c.name);
    Inputs in;

    reinstall();
    scriptSuccess(c.method);
    Outputs ok;
    EXPECT_EQ(c.call(in, ok), c.okResult);
    // Exactly one lookup per export call.
    EXPECT_EQ(FakeFaceUnlock::lookups(), 1u);
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(fake->calls()[0].method, c.method);

    if (c.callWithNullRecord) {
      reinstall();
      EXPECT_EQ(c.callWithNullRecord(), -1);
      // Zero lookups show that the null record is refused before the service is even looked up.
      EXPECT_EQ(FakeFaceUnlock::lookups(), 0u);
      EXPECT_TRUE(fake->calls().empty());
    }

    // The fake stays referenced but unregistered, so the lookup fails and the export must not
    // write its outputs.
    FakeFaceUnlock::uninstall();
    Outputs noService;
    EXPECT_EQ(c.call(in, noService), -1);
    EXPECT_TRUE(noService.untouched());

    reinstall();
    scriptSuccess(c.method);
    fake->setFault(c.method, Fault::TransportError);
    Outputs transport;
    EXPECT_EQ(c.call(in, transport), -1);
    EXPECT_TRUE(transport.untouched());

    reinstall();
    scriptSuccess(c.method);
    // Callback exports must treat status 3 as failure. Value exports return 3 unchanged, except
    // pre_get_random, which maps it through randomResult to 0.
    fake->setStatus(c.method, 3);
    Outputs status;
    if (c.replies) {
      EXPECT_EQ(c.call(in, status), -1);
      EXPECT_TRUE(status.untouched());

      reinstall();
      scriptSuccess(c.method);
      // The transport call itself succeeds here, yet without a reply the export must still return
      // -1.
      fake->setFault(c.method, Fault::NoCallback);
      Outputs silent;
      EXPECT_EQ(c.call(in, silent), -1);
      EXPECT_TRUE(silent.untouched());
    } else {
      EXPECT_EQ(c.call(in, status), c.method == Method::preGetRandom ? randomResult(3) : 3);
    }
  }
}

// FaceConfig offsets: status 0, value1 4 (8 bytes), value2 12, value3 20, name 28,
// block1 288, block2 5408, value4 15408. face_congfig offsets: value1 0, value2 8,
// value3 12, name length 16, name 20, block1 277, block2 5397, value4 9496.
std::vector<uint8_t> configReplyImage(const std::vector<uint8_t>& name) {
  std::vector<uint8_t> img(sizeof(FaceConfig), 0);
  writeAt<int64_t>(img.data(), 4, 0x1122334455667788);
  writeAt<int32_t>(img.data(), 12, -2);
  // Offsets 16 and 24 lie between the fields the bridge copies, so a nonzero marker there shows
  // whether the bridge reads them.
  writeAt<int32_t>(img.data(), 16, 0x7777);  // fields the bridge must not read
  writeAt<int32_t>(img.data(), 20, 3);
  writeAt<int32_t>(img.data(), 24, 0x7777);
  memcpy(img.data() + 28, name.data(), name.size());
  std::vector<uint8_t> b1 = pattern(5120, 1), b2 = pattern(4096, 2);
  memcpy(img.data() + 288, b1.data(), b1.size());
  memcpy(img.data() + 5408, b2.data(), b2.size());
  // Fills the service's block2 field from 9504 to 15408, the part past the 4096 bytes the caller's
  // record holds. None of it may reach the caller.
  memset(img.data() + 9504, 0x77, 5904);
  writeAt<int32_t>(img.data(), 15408, 44);
  return img;
}

TEST_F(BridgeCalls, ConfigRepliesLandAtTheCallersOffsets) {
  struct NameCase {
    const char* what;
    std::vector<uint8_t> name;
    std::string expected;
  };
  std::vector<uint8_t> unterminated(260, 'n');
  std::vector<NameCase> names = {
      {"short name", {'a', 'b', 'c', 0, 'x'}, "abc"},
      {"no terminator in 260 bytes", unterminated, std::string(256, 'n')},
  };
  for (auto which : {Method::initTa, Method::preReadConfig}) {
    for (const NameCase& nc : names) {
      SCOPED_TRACE(std::string(methodName(which)) + ": " + nc.what);
      std::vector<uint8_t> img = configReplyImage(nc.name);
      FaceConfig reply;
      memcpy(&reply, img.data(), sizeof reply);
      fake->setReply(which, reply);

      face_congfig cfg;
      // The 0xa5 fill shows which bytes the bridge writes. The name length at 16 must keep the
      // fill, because the bridge does not write it.
      memset(&cfg, 0xa5, sizeof cfg);
      int rc = which == Method::initTa ? tolm_face_hidl_init_ta(&cfg) : tolm_face_hidl_pre_read_config(&cfg);
      ASSERT_EQ(rc, 0);
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(&cfg);
      EXPECT_EQ(readAt<int64_t>(raw, 0), 0x1122334455667788);
      EXPECT_EQ(readAt<int32_t>(raw, 8), -2);
      EXPECT_EQ(readAt<int32_t>(raw, 12), 3);
      EXPECT_EQ(readAt<uint32_t>(raw, 16), 0xa5a5a5a5u);  // name length is not written
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 20)), nc.expected);
      EXPECT_EQ(memcmp(raw + 277, img.data() + 288, 5120), 0);
      EXPECT_EQ(memcmp(raw + 5397, img.data() + 5408, 4096), 0);
      EXPECT_EQ(readAt<int32_t>(raw, 9496), 44);
    }
  }
}

TEST_F(BridgeCalls, PreSaveSendsTheRecordAtTheServiceOffsets) {
  struct LengthCase {
    int32_t nameLen;
    int expected;  // -1: refused before the service is reached
  };
  // Name lengths 0 through 257 (the caller's name field size) are sent. Lengths of 258 and more,
  // and negative lengths, are refused without a service call.
  std::vector<LengthCase> cases = {{4, 42}, {0, 42}, {257, 42}, {258, -1}, {300, -1}, {-1, -1}};
  fake->setValue(Method::preSave, 42);
  for (const LengthCase& lc : cases) {
    SCOPED_TRACE(lc.nameLen);
    face_congfig cfg;
    uint8_t* raw = reinterpret_cast<uint8_t*>(&cfg);
    // pattern bytes are all odd and therefore nonzero, so each zero checked below comes from the
    // bridge and not from the source.
    std::vector<uint8_t> all = pattern(sizeof cfg, 5);
    memcpy(raw, all.data(), sizeof cfg);
    writeAt<int32_t>(raw, 16, lc.nameLen);
    size_t callsBefore = fake->calls().size();
    ASSERT_EQ(tolm_face_hidl_pre_save(&cfg), lc.expected);
    if (lc.expected < 0) {
      EXPECT_EQ(fake->calls().size(), callsBefore);
      continue;
    }
    const std::vector<uint8_t>& sent = fake->last(Method::preSave)->bytes;
    ASSERT_EQ(sent.size(), sizeof(FaceConfig));
    EXPECT_EQ(readAt<int32_t>(sent.data(), 0), 0);
    EXPECT_EQ(memcmp(sent.data() + 4, raw + 0, 8), 0);
    EXPECT_EQ(memcmp(sent.data() + 12, raw + 8, 4), 0);
    EXPECT_EQ(memcmp(sent.data() + 20, raw + 12, 4), 0);
    // For nameLen 257, 257 name bytes are copied and the remaining 260 - 257 = 3 bytes of the
    // service field must be zero.
    EXPECT_EQ(memcmp(sent.data() + 28, raw + 20, lc.nameLen), 0);
    EXPECT_TRUE(allZero(sent.data() + 28 + lc.nameLen, 260 - lc.nameLen));
    EXPECT_EQ(memcmp(sent.data() + 288, raw + 277, 5120), 0);
    EXPECT_EQ(memcmp(sent.data() + 5408, raw + 5397, 4096), 0);
    EXPECT_EQ(memcmp(sent.data() + 15408, raw + 9496, 4), 0);
    // The status, the two gaps, and the tail of block2 are not taken from the caller, so they must
    // be sent as zero.
    EXPECT_TRUE(allZero(sent.data() + 16, 4));
    EXPECT_TRUE(allZero(sent.data() + 24, 4));
    EXPECT_TRUE(allZero(sent.data() + 9504, 5904));
  }
}

TEST_F(BridgeCalls, CompareSendsTheBlockAndWidensTheScores) {
  FaceCompareReply reply{};
  reply.scores[0] = 0.25f;
  reply.scores[1] = -7.5f;
  reply.scores[2] = 1e30f;
  fake->setReply(Method::faceppCompare, reply);
  std::vector<uint8_t> block = pattern(10000, 11);
  double out[4] = {9, 9, 9, 9};
  // 4000000000u is above INT32_MAX and must still be recorded unchanged. Only three scores are
  // widened to double, so out[3] keeps its 9.
  ASSERT_EQ(tolm_face_hidl_facepp_compare(0.5f, -1.25f, block.data(), 4000000000u, -4, 5, out), 0);
  const Call* c = fake->last(Method::faceppCompare);
  EXPECT_EQ(c->bytes, block);
  EXPECT_EQ(c->floats, (std::vector<float>{0.5f, -1.25f}));
  EXPECT_EQ(c->ints, (std::vector<int64_t>{4000000000, -4, 5}));
  EXPECT_EQ(out[0], 0.25);
  EXPECT_EQ(out[1], -7.5);
  EXPECT_EQ(out[2], static_cast<double>(1e30f));
  EXPECT_EQ(out[3], 9);

  // A null scores pointer is refused without a second service call.
  EXPECT_EQ(tolm_face_hidl_facepp_compare(0.5f, -1.25f, block.data(), 1, 2, 3, nullptr), -1);
  EXPECT_EQ(fake->count(Method::faceppCompare), 1u);
}

TEST_F(BridgeCalls, ThreeDCompareCopiesOnlyTheFeatureLength) {
  VADIDTeeFaceCompareScoreHidl reply{};
  reply.values[0] = 10;
  reply.values[1] = -20;
  reply.values[2] = 30;
  reply.values[3] = 40;
  fake->setReply(Method::facepp3dCompare, reply);
  struct LengthCase {
    int32_t length;
    int expected;
  };
  for (LengthCase lc :
       std::vector<LengthCase>{{10, 0}, {0, 0}, {8192, 0}, {8193, -1}, {-1, -1}, {INT32_MIN, -1}}) {
    SCOPED_TRACE(lc.length);
    // VADIDSavedFeature offsets: value 0, length 4, data 8, 36-byte block 8200, 1764-byte block 8236.
    VADIDSavedFeature f;
    uint8_t* raw = reinterpret_cast<uint8_t*>(&f);
    std::vector<uint8_t> all = pattern(sizeof f, 17);
    memcpy(raw, all.data(), sizeof f);
    writeAt<int32_t>(raw, 4, lc.length);
    // The -1 fill shows whether a refused call wrote the score.
    VADIDTeeFaceCompareScore score{{-1, -1, -1}};
    size_t before = fake->calls().size();
    ASSERT_EQ(tolm_face_hidl_facepp_3d_compare(&f, 77, &score), lc.expected);
    if (lc.expected < 0) {
      EXPECT_EQ(fake->calls().size(), before);
      EXPECT_EQ(score.values[0], -1);
      continue;
    }
    const Call* c = fake->last(Method::facepp3dCompare);
    // For length 10, bytes 8 to 17 are copied and bytes 18 to 8199 must be zero. The blocks from
    // 8200 onward are copied whole.
    ASSERT_EQ(c->bytes.size(), 10000u);
    EXPECT_EQ(c->ints, std::vector<int64_t>{77});
    EXPECT_EQ(memcmp(c->bytes.data(), raw, 8), 0);
    EXPECT_EQ(memcmp(c->bytes.data() + 8, raw + 8, lc.length), 0);
    EXPECT_TRUE(allZero(c->bytes.data() + 8 + lc.length, 8192 - lc.length));
    EXPECT_EQ(memcmp(c->bytes.data() + 8200, raw + 8200, 36 + 1764), 0);
    EXPECT_EQ(score.values[0], 10);
    EXPECT_EQ(score.values[1], -20);
    // values[3] (40) has no slot in the caller's three-value score, so it is never checked.
    EXPECT_EQ(score.values[2], 30);
  }
}

TEST_F(BridgeCalls, BlockArgumentsPassUnchanged) {
  std::vector<uint8_t> block = pattern(10000, 23);
  fake->setValue(Method::preSetFaceppEnrollStatus, -9);
  EXPECT_EQ(tolm_face_hidl_pre_set_facepp_enroll_status(7, reinterpret_cast<char*>(block.data()), -8), -9);
  const Call* c = fake->last(Method::preSetFaceppEnrollStatus);
  EXPECT_EQ(c->bytes, block);
  EXPECT_EQ(c->ints, (std::vector<int64_t>{7, -8}));

  testsupport::LogCapture log;
  std::vector<uint8_t> name = pattern(260, 29);
  fake->setValue(Method::preSaveTee, 5);
  EXPECT_EQ(tolm_face_hidl_pre_save_tee(1, reinterpret_cast<char*>(name.data()), 3000000000u, -3), 5);
  c = fake->last(Method::preSaveTee);
  EXPECT_EQ(c->bytes, name);
  EXPECT_EQ(c->ints, (std::vector<int64_t>{1, 3000000000, -3}));
  // A null name is not refused. It goes to the service as 260 zero bytes and returns the scripted
  // value.
  EXPECT_EQ(tolm_face_hidl_pre_save_tee(1, nullptr, 2, 3), 5);
  EXPECT_EQ(fake->last(Method::preSaveTee)->bytes, std::vector<uint8_t>(260, 0));
  // The bridge logs this line once per pre_save_tee call, so the two calls above give a count of
  // 2.
  EXPECT_EQ(log.count("tolm_face_hidl_pre_save_tee FACE_NAME_LEN:257", ANDROID_LOG_DEBUG), 2) << log.dump();
}

TEST_F(BridgeCalls, PackageNameIsCutToTheServiceField) {
  struct NameCase {
    unsigned length;
    size_t bufferBytes;
    int expected;
    uint32_t sentLength;
  };
  fake->setValue(Method::faceppSetPackageName, 8);
  for (NameCase nc :
       std::vector<NameCase>{{5, 5, 8, 5}, {1024, 1024, 8, 1024}, {2000, 2000, 8, 1024}, {0, 5, -1, 0}}) {
    SCOPED_TRACE(nc.length);
    // Exactly the given bytes on the heap, so reading past them is caught.
    std::vector<uint8_t> name = pattern(nc.bufferBytes, 31);
    size_t before = fake->calls().size();
    ASSERT_EQ(tolm_face_hidl_facepp_set_package_name(reinterpret_cast<const char*>(name.data()), nc.length),
              nc.expected);
    if (nc.expected < 0) {
      EXPECT_EQ(fake->calls().size(), before);
      continue;
    }
    const Call* c = fake->last(Method::faceppSetPackageName);
    EXPECT_EQ(c->ints, std::vector<int64_t>{nc.sentLength});
    ASSERT_EQ(c->bytes.size(), 1024u);
    EXPECT_EQ(memcmp(c->bytes.data(), name.data(), nc.sentLength), 0);
    // The rest of the 1024-byte field past the sent length must be zero.
    EXPECT_TRUE(allZero(c->bytes.data() + nc.sentLength, 1024 - nc.sentLength));
  }
}

TEST_F(BridgeCalls, RandomIsStoredAndZeroReportsOne) {
  // Every value, including INT64_MIN and 0, is stored in out; only 0 changes the return to 1.
  for (int64_t v : {int64_t(0), int64_t(77), INT64_MIN, int64_t(-1)}) {
    SCOPED_TRACE(v);
    fake->setValue(Method::preGetRandom, v);
    long out = 12345;
    EXPECT_EQ(tolm_face_hidl_pre_get_random(&out), v == 0 ? 1 : 0);
    EXPECT_EQ(out, v);
  }
}

TEST_F(BridgeCalls, EnrollSendsTheTokenAndWritesSeventeenBytes) {
  testsupport::LogCapture log;
  EnrollResult reply{};
  for (int i = 0; i < 5; ++i) reply.values[i] = 0x01020300 + i;
  // A distinct fifth value makes its byte 16 recognisable in the caller's record.
  reply.values[4] = 0x12345678;
  fake->setReply(Method::preEnrollTee, reply);
  hw_auth_token_t token;
  std::vector<uint8_t> bytes = pattern(sizeof token, 37);
  memcpy(&token, bytes.data(), sizeof token);
  enroll_result result;
  memset(&result, 0xa5, sizeof result);
  ASSERT_EQ(tolm_face_hidl_pre_enroll_tee(&result, &token), 0);
  EXPECT_EQ(fake->last(Method::preEnrollTee)->bytes, bytes);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&result);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(readAt<int32_t>(raw, 4 * i), 0x01020300 + i);
  EXPECT_EQ(raw[16], 0x78);
  // The four ints fill bytes 0 to 15 and byte 16 receives 0x78. Every byte from 17 on keeps the
  // 0xa5 fill, so exactly 17 bytes are written.
  for (size_t i = 17; i < sizeof result; ++i) EXPECT_EQ(raw[i], 0xa5) << i;
  EXPECT_EQ(
      log.count("tolm_face_hidl_pre_enroll_tee sizeof enum face_direction:4 sizeof FACE_DIRECTION_CENTER:4",
                ANDROID_LOG_DEBUG),
      1)
      << log.dump();
  // A null token is refused without a second service call.
  EXPECT_EQ(tolm_face_hidl_pre_enroll_tee(&result, nullptr), -1);
  EXPECT_EQ(fake->count(Method::preEnrollTee), 1u);
}

TEST_F(BridgeCalls, VerifyCopiesOnlyATokenOfSixtyNineBytes) {
  struct VerifyCase {
    int32_t status;
    uint32_t length;
    int expected;
    bool lengthStored;
  };
  std::vector<uint8_t> payload = pattern(100, 41);
  for (VerifyCase vc : std::vector<VerifyCase>{
           {0, 69, 0, true}, {0, 68, -1, true}, {0, 1000, -1, true}, {0, 0, -1, true}, {2, 69, -1, false}}) {
    SCOPED_TRACE(testing::Message() << vc.status << "/" << vc.length);
    VerifyResult reply{};
    reply.status = vc.status;
    reply.length = vc.length;
    memcpy(reply.payload.data(), payload.data(), 100);
    fake->setReply(Method::preVerifyTee, reply);
    char out[100];
    memset(out, 0x5c, sizeof out);
    unsigned len = 0xdead;
    EXPECT_EQ(tolm_face_hidl_pre_verify_tee(-1, 2, INT64_MIN, out, &len), vc.expected);
    EXPECT_EQ(fake->last(Method::preVerifyTee)->ints, (std::vector<int64_t>{-1, 2, INT64_MIN}));
    EXPECT_EQ(len, vc.lengthStored ? vc.length : 0xdeadu);
    // 69 bytes are copied on success and none otherwise. Every byte past that must keep the 0x5c
    // fill.
    size_t copied = vc.expected == 0 ? 69 : 0;
    EXPECT_EQ(memcmp(out, payload.data(), copied), 0);
    for (size_t i = copied; i < sizeof out; ++i) ASSERT_EQ(out[i], 0x5c) << i;
  }
}

// The pointers besides the record (whose null test the table above covers)
// are tested before the service is even looked up.
TEST_F(BridgeCalls, EveryRequiredPointerIsTestedBeforeTheLookup) {
  std::vector<uint8_t> block = pattern(10000, 43);
  char* blockChars = reinterpret_cast<char*>(block.data());
  VADIDSavedFeature feature{};
  enroll_result enroll;
  char out[100];
  struct NullCase {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<NullCase> cases = {
      {"compare scores", [&] { return tolm_face_hidl_facepp_compare(1, 2, block.data(), 3, 4, 5, nullptr); }},
      {"3d score", [&] { return tolm_face_hidl_facepp_3d_compare(&feature, 1, nullptr); }},
      {"enroll token", [&] { return tolm_face_hidl_pre_enroll_tee(&enroll, nullptr); }},
      {"verify length", [&] { return tolm_face_hidl_pre_verify_tee(1, 2, 3, out, nullptr); }},
      {"detect output size",
       [&] { return forkCaFaceDetectInvokeCommandHidl(1, blockChars, 4, out, nullptr); }},
      {"detect input",
       [&] {
         unsigned size = 4;
         return forkCaFaceDetectInvokeCommandHidl(1, nullptr, 4, out, &size);
       }},
      {"detect output",
       [&] {
         unsigned size = 4;
         return forkCaFaceDetectInvokeCommandHidl(1, blockChars, 4, nullptr, &size);
       }},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
  }
  // None of these null cases may reach the lookup or the service.
  EXPECT_EQ(FakeFaceUnlock::lookups(), 0u);
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(BridgeCalls, LinesUseTheBridgeTagAtDebugPriority) {
  testsupport::LogCapture log;
  FakeFaceUnlock::uninstall();
  EXPECT_EQ(tolm_check_hidl_if_model_update_tee(), -1);
  // With no service, the export must log nothing, not even the begin line.
  EXPECT_FALSE(log.contains("processCheckModelUpdateTee")) << "logged before the service was found";
  fake = FakeFaceUnlock::install();
  EXPECT_EQ(tolm_check_hidl_if_model_update_tee(), 0);
  EXPECT_EQ(log.count("IFaceHwBinder->processCheckModelUpdateTee begin"), 1);
  enroll_result r;
  hw_auth_token_t t{};
  // With the unscripted fake, each of these calls adds exactly one line, for three lines in total
  // with the begin line above.
  tolm_face_hidl_pre_enroll_tee(&r, &t);
  tolm_face_hidl_pre_save_tee(0, nullptr, 0, 0);
  ASSERT_EQ(log.entries().size(), 3u) << log.dump();
  for (const testsupport::LogEntry& e : log.entries()) {
    EXPECT_EQ(e.tag, "ecaf_tceted");
    EXPECT_EQ(e.prio, ANDROID_LOG_DEBUG);
    // Each line must carry this exact tag, debug priority, and source 0.
    EXPECT_EQ(e.source, 0);
  }
}

}  // namespace
}  // namespace fakefu
