// The shared-memory exports against the fake service. Every region the
// bridge maps ends at a PROT_NONE page, so a copy past it kills the test.
#include <android/log.h>
#include <face_ca_bridge.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bridge_fixture.h"
#include "log_capture.h"

// The allocation-failure test below needs malloc to answer NULL rather than
// end the process when the data limit is reached.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace fakefu {
namespace {

// Private writable memory of this process (what RLIMIT_DATA counts), or 0 when unknown.
uint64_t dataSegmentBytes() {
  // Reads the status file one token at a time. On the VmData key, the next token is its size in
  // KiB and is returned in bytes.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmData:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    // Skips the rest of a line whose first token is another key, so the next read starts at the
    // next key.
    status.ignore(4096, '\n');
  }
  // An unreadable file or a missing VmData line gives 0, which makes the allocation test skip.
  return 0;
}

// The tests use the fixture's fake pointer and reinstall it wherever one case must not see another
// case's calls or faults.
class BridgeMemory : public BridgeTest {};

// Five parts with their own heap buffers, so reading past a part is caught too.
struct Parts {
  std::vector<std::vector<uint8_t>> bytes;
  save_enroll_image image{};
  // Needs at least five lengths. A part with a positive length gets its own buffer, filled with a
  // pattern seeded 50 + i. A zero or negative part keeps the null data pointer from the zeroed
  // record.
  explicit Parts(std::vector<int32_t> lens) {
    bytes.resize(5);
    for (int i = 0; i < 5; ++i) {
      image.len[i] = lens[i];
      if (lens[i] > 0) {
        bytes[i] = pattern(static_cast<size_t>(lens[i]), static_cast<uint8_t>(50 + i));
        image.data[i] = bytes[i].data();
      }
    }
  }
};

TEST_F(BridgeMemory, MissingRecordOrServiceEndsAtOnce) {
  EXPECT_EQ(tolm_face_hidl_pre_save_image(nullptr), -1);
  EXPECT_EQ(tolm_face_hidl_pre_read_image(nullptr), -1);
  // A null record is refused before any service lookup, so the lookup count stays 0.
  EXPECT_EQ(FakeFaceUnlock::lookups(), 0u);

  // With no service registered, every call fails with -1 and must leave the caller's record and
  // input bytes as they were.
  FakeFaceUnlock::uninstall();
  Parts parts({4, 0, 0, 0, 0});
  save_enroll_image before = parts.image;
  EXPECT_EQ(tolm_face_hidl_pre_save_image(&parts.image), -1);
  EXPECT_EQ(tolm_face_hidl_pre_read_image(&parts.image), -1);
  EXPECT_EQ(memcmp(&before, &parts.image, sizeof before), 0);
  uint8_t in[4] = {1, 2, 3, 4};
  unsigned outSize = 0;
  EXPECT_EQ(forkCaFaceDetectInvokeCommandHidl(1, in, 4, nullptr, &outSize), -1);
  EXPECT_EQ(in[0], 1);
}

TEST_F(BridgeMemory, SaveCopiesPartsBackToBackAndDescribesTheRegion) {
  testsupport::LogCapture log;
  // Parts 0 and 2 hold 100 and 50 bytes. The bridge asks for one region of 100 + 0 + 50 = 150
  // bytes and packs the parts in index order with no gaps, so part 2 starts at offset 100.
  Parts parts({100, 0, 50, 0, 0});
  // The service's value 7 must come back to the caller unchanged.
  fake->setValue(Method::preSaveImage, 7);
  ASSERT_EQ(tolm_face_hidl_pre_save_image(&parts.image), 7);

  EXPECT_EQ(fake->last(Method::preSaveImageMemory)->ints, std::vector<int64_t>{150});
  const Call* save = fake->last(Method::preSaveImage);
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->sameRegion);
  ASSERT_EQ(save->region.size(), 150u);
  EXPECT_EQ(memcmp(save->region.data(), parts.bytes[0].data(), 100), 0);
  EXPECT_EQ(memcmp(save->region.data() + 100, parts.bytes[2].data(), 50), 0);
  // FaceImageData offsets: status 0, lengths 4, value 24, region 32, region length 72.
  const uint8_t* d = save->bytes.data();
  // The status at 0 and the value at 24 are zero, the five lengths sit at 4, and the region length
  // at 72 is the 150-byte total.
  EXPECT_EQ(readAt<int32_t>(d, 0), 0);
  int32_t lens[5] = {100, 0, 50, 0, 0};
  EXPECT_EQ(memcmp(d + 4, lens, sizeof lens), 0);
  EXPECT_EQ(readAt<int32_t>(d, 24), 0);
  EXPECT_EQ(readAt<int32_t>(d, 72), 150);

  EXPECT_EQ(log.count("tolm_face_hidl_pre_save_image begin", ANDROID_LOG_DEBUG), 1);
  EXPECT_EQ(log.count("tolm_face_hidl_pre_save_image meminfo result = 0, len = 150", ANDROID_LOG_DEBUG), 1);
  // Only the prefix of the pointer line is matched, because the address differs from run to run.
  EXPECT_EQ(log.count("tolm_face_hidl_pre_save_image data = 0x", ANDROID_LOG_DEBUG), 1) << log.dump();
}

TEST_F(BridgeMemory, SaveRefusesHostileLengthsBeforeAskingForMemory) {
  struct LenCase {
    const char* what;
    std::vector<int32_t> lens;
  };
  // Each case describes a total the bridge must refuse. A total of 0 is refused. The -50 would
  // shrink 100 to 50, so it has to be caught part by part. INT32_MAX + 1 exceeds int32. INT32_MAX
  // + INT32_MAX + 2 is 2^32, which wraps to 0 in 32 bits.
  std::vector<LenCase> cases = {
      {"nothing to send", {0, 0, 0, 0, 0}},
      {"negative part hides in the total", {100, -50, 0, 0, 0}},
      {"all negative", {-1, -1, -1, -1, -1}},
      {"total past 32 bits", {INT32_MAX, 1, 0, 0, 0}},
      {"sum wraps to a small total", {INT32_MAX, INT32_MAX, 2, 0, 0}},
  };
  for (const LenCase& c : cases) {
    SCOPED_TRACE(c.what);
    save_enroll_image image{};
    uint8_t byte = 0;
    for (int i = 0; i < 5; ++i) {
      image.len[i] = c.lens[i];
      image.data[i] = &byte;  // never read: the lengths are refused first
    }
    EXPECT_EQ(tolm_face_hidl_pre_save_image(&image), -1);
  }
  save_enroll_image missing{};
  missing.len[1] = 10;  // a part with bytes but no buffer
  EXPECT_EQ(tolm_face_hidl_pre_save_image(&missing), -1);
  EXPECT_EQ(tolm_face_hidl_pre_save_image(nullptr), -1);
  // None of these reaches the fake: every refusal comes before the memory request.
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(BridgeMemory, SaveRefusesRegionsThatCannotHoldTheParts) {
  struct RegionCase {
    const char* what;
    RegionScript region;
    Fault fault;
  };
  // Judging by the case names, each script gives the status, the bytes actually mapped and the
  // length the reply claims. The parts need 150, so a smaller region or claim, a non-zero status,
  // a lost reply or a transport error must each stop the bridge before the save call.
  std::vector<RegionCase> cases = {
      {"region smaller than claimed", {0, 50, 150}, Fault::None},
      {"claimed length below the total", {0, 150, 100}, Fault::None},
      {"length 0", {0, 150, 0}, Fault::None},
      {"negative length", {0, 150, -1}, Fault::None},
      {"no memory in the reply", {0, 0, 150}, Fault::None},
      {"status 3", {3, 150, 150}, Fault::None},
      {"reply never arrives", {0, 150, 150}, Fault::NoCallback},
      {"transport fails", {0, 150, 150}, Fault::TransportError},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case keeps the call counts and faults of the previous case from
    // carrying over.
    FakeFaceUnlock::uninstall();
    fake = FakeFaceUnlock::install();
    fake->saveRegion = c.region;
    fake->setFault(Method::preSaveImageMemory, c.fault);
    Parts parts({100, 0, 50, 0, 0});
    EXPECT_EQ(tolm_face_hidl_pre_save_image(&parts.image), -1);
    // Exactly one memory request is made, and the save call never follows it.
    EXPECT_EQ(fake->count(Method::preSaveImageMemory), 1u);
    EXPECT_EQ(fake->count(Method::preSaveImage), 0u);
  }

  FakeFaceUnlock::uninstall();
  fake = FakeFaceUnlock::install();
  // Capture starts after the reinstall, so only two lines are expected: the begin line and the
  // meminfo line reporting length 0, with nothing logged after the refusal.
  testsupport::LogCapture log;
  fake->saveRegion = {0, 150, 0};
  Parts parts({100, 0, 50, 0, 0});
  EXPECT_EQ(tolm_face_hidl_pre_save_image(&parts.image), -1);
  ASSERT_EQ(log.entries().size(), 2u) << log.dump();
  EXPECT_EQ(log.entries()[1].text, "tolm_face_hidl_pre_save_image meminfo result = 0, len = 0");
}

TEST_F(BridgeMemory, ReadFillsOnlyThePartsWithLengths) {
  testsupport::LogCapture log;
  // The reply gives parts 0 and 2 lengths of 10 and 20, laid back to back in a 30-byte payload.
  std::vector<uint8_t> payload = pattern(30, 61);
  fake->readImage.lengths = {10, 0, 20, 0, 0};
  fake->readImage.payload = payload;
  // Sentinel pointers and lengths of 100 + i show which entries the read replaced. Only parts with
  // a positive length get a fresh buffer; the rest keep their old length and pointer.
  unsigned char keep[5];
  save_enroll_image image;
  for (int i = 0; i < 5; ++i) {
    image.len[i] = 100 + i;
    image.data[i] = &keep[i];
  }
  ASSERT_EQ(tolm_face_hidl_pre_read_image(&image), 0);
  EXPECT_EQ(image.len[0], 10);
  EXPECT_EQ(image.len[2], 20);
  ASSERT_NE(image.data[0], &keep[0]);
  ASSERT_NE(image.data[2], &keep[2]);
  EXPECT_EQ(memcmp(image.data[0], payload.data(), 10), 0);
  EXPECT_EQ(memcmp(image.data[2], payload.data() + 10, 20), 0);
  for (int i : {1, 3, 4}) {
    EXPECT_EQ(image.len[i], 100 + i);
    EXPECT_EQ(image.data[i], &keep[i]);
  }
  // The caller owns the new buffers and releases them with free, so they must come from malloc;
  // LeakSanitizer would report them if they were not freed.
  free(image.data[0]);
  free(image.data[2]);
  EXPECT_EQ(log.count("tolm_face_hidl_pre_read_image result = 0"), 1);
  EXPECT_EQ(log.count("tolm_face_hidl_pre_read_image data = "), 1) << log.dump();
}

TEST_F(BridgeMemory, ReadFailuresLeaveTheRecordAlone) {
  struct ReadCase {
    const char* what;
    ReadScript script;
    Fault fault;
    int expected;
  };
  std::vector<uint8_t> payload = pattern(30, 67);
  // A non-zero service status is returned as it is, and every other failure gives -1. For example,
  // lengths 10 + 30 match a claimed 40 but exceed the 30 payload bytes, 30 exceeds a claimed 20,
  // and three INT32_MAX parts plus 4 overflow any 32-bit sum.
  std::vector<ReadCase> cases = {
      {"status 2 comes back as it is", {2, {10, 0, 20, 0, 0}, payload, -1, kRealSize}, Fault::None, 2},
      {"no reply is a failure",
       {0, {10, 0, 20, 0, 0}, payload, -1, kRealSize},
       Fault::NoCallback,
       -1},
      {"transport fails", {0, {10, 0, 20, 0, 0}, payload, -1, kRealSize}, Fault::TransportError, -1},
      {"lengths claim more than the region", {0, {10, 0, 30, 0, 0}, payload, -1, 40}, Fault::None, -1},
      {"lengths claim more than the reported length",
       {0, {10, 0, 20, 0, 0}, payload, -1, 20},
       Fault::None,
       -1},
      {"negative reported length", {0, {10, 0, 0, 0, 0}, payload, -1, -5}, Fault::None, -1},
      {"lengths whose sum wraps",
       {0, {INT32_MAX, INT32_MAX, INT32_MAX, 4, 0}, payload, -1, kRealSize},
       Fault::None,
       -1},
      {"no memory", {0, {10, 0, 0, 0, 0}, {}, 0, 30}, Fault::None, -1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake->readImage = c.script;
    fake->setFault(Method::preReadImage, c.fault);
    // Every entry starts at length 7 with a sentinel pointer, and on any failure none may change,
    // not even the parts the reply described.
    unsigned char keep[5];
    save_enroll_image image;
    for (int i = 0; i < 5; ++i) {
      image.len[i] = 7;
      image.data[i] = &keep[i];
    }
    EXPECT_EQ(tolm_face_hidl_pre_read_image(&image), c.expected);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(image.len[i], 7);
      EXPECT_EQ(image.data[i], &keep[i]);
    }
  }
}

// A part that cannot be allocated fails the read: the parts already taken
// are freed (LeakSanitizer checks), the record keeps its old parts, and the
// failure is logged as an error. The data limit makes the large malloc fail
// while the shared region, which the limit does not count, still maps.
TEST_F(BridgeMemory, ReadThatCannotAllocateKeepsTheRecord) {
  // The 256 MiB part is far beyond the 32 MiB of headroom, while the 16-byte part 0 can be
  // allocated and must then be freed when part 2 fails.
  constexpr int32_t kHuge = 256 << 20;
  uint64_t used = dataSegmentBytes();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
  // The limit is current usage plus 32 MiB: room for small allocations but not for kHuge. The test
  // skips when usage is unknown or the hard limit is lower than this.
  rlim_t limit = used + (32 << 20);
  if (used == 0 || (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit))
    GTEST_SKIP() << "cannot bound the data segment here";

  std::vector<uint8_t> payload = pattern(16, 73);
  fake->readImage.lengths = {16, 0, kHuge, 0, 0};
  fake->readImage.payload = payload;
  // The region is large enough for every length, so the size checks pass and only the allocation
  // can fail.
  fake->readImage.regionBytes = 16 + int64_t(kHuge);
  unsigned char keep[5];
  save_enroll_image image;
  for (int i = 0; i < 5; ++i) {
    image.len[i] = 3;
    image.data[i] = &keep[i];
  }
  testsupport::LogCapture log;
  // Drops anything logged during setup, so the error check sees only the read.
  log.clear();

  struct rlimit bounded = saved;
  bounded.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &bounded), 0);
  void* volatile probe = malloc(static_cast<size_t>(kHuge));  // not elided by the optimiser
  // The read runs only when a malloc of the same size just failed, so the bridge's allocation is
  // expected to fail the same way.
  int rc = probe ? 0 : tolm_face_hidl_pre_read_image(&image);
  // The old limit is restored before any assertion or skip can return, so later tests run
  // unbounded.
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
  if (probe) {
    free(probe);
    GTEST_SKIP() << "the data limit does not stop a large malloc here";
  }

  EXPECT_EQ(rc, -1);
  EXPECT_EQ(fake->count(Method::preReadImage), 1u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(image.len[i], 3) << i;
    EXPECT_EQ(image.data[i], &keep[i]) << i;
  }
  EXPECT_TRUE(log.contains("tolm_face_hidl_pre_read_image", ANDROID_LOG_ERROR)) << log.dump();
}

TEST_F(BridgeMemory, ReadSkipsNegativeLengths) {
  std::vector<uint8_t> payload = pattern(10, 71);
  // Negative lengths are skipped like zero ones. Parts 0 and 4 keep -9 and the sentinel, and part
  // 1 takes the first 10 payload bytes, since skipped parts use none of the payload.
  fake->readImage.lengths = {-5, 10, 0, 0, -1};
  fake->readImage.payload = payload;
  unsigned char keep = 0;
  save_enroll_image image;
  for (int i = 0; i < 5; ++i) {
    image.len[i] = -9;
    image.data[i] = &keep;
  }
  ASSERT_EQ(tolm_face_hidl_pre_read_image(&image), 0);
  EXPECT_EQ(image.len[0], -9);
  EXPECT_EQ(image.data[0], &keep);
  EXPECT_EQ(image.len[1], 10);
  EXPECT_EQ(memcmp(image.data[1], payload.data(), 10), 0);
  free(image.data[1]);
}

TEST_F(BridgeMemory, DetectRoundTripsBothBuffersThroughTheRegion) {
  testsupport::LogCapture log;
  struct DetectCase {
    const char* what;
    unsigned outSize;
    int32_t result;
  };
  for (DetectCase c : std::vector<DetectCase>{
           {"with output", 4, 5}, {"output size 0", 0, 5}, {"service reports an error", 4, -3}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> input = pattern(8, 81), output = pattern(c.outSize, 91);
    std::vector<uint8_t> answer = pattern(8 + c.outSize, 101);
    // The fake writes these bytes into the region from offset 0. The first 8 must land in input
    // and the rest in output, whatever the service returned.
    fake->detectWrite = answer;
    fake->detectWriteOffset = 0;
    fake->setValue(Method::forkCaFaceDetectInvoke, c.result);
    unsigned outSize = c.outSize;
    EXPECT_EQ(
        forkCaFaceDetectInvokeCommandHidl(12, input.data(), 8, c.outSize ? output.data() : nullptr, &outSize),
        c.result);
    // One region is requested for 8 input bytes plus outSize, so it is 12 bytes when outSize is 4.
    EXPECT_EQ(fake->last(Method::forkCaFaceDetectMemory)->ints, (std::vector<int64_t>{8, c.outSize}));
    const Call* inv = fake->last(Method::forkCaFaceDetectInvoke);
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(inv->ints[0], 12);
    EXPECT_EQ(inv->ints[1], 8);
    EXPECT_EQ(inv->ints[2], c.outSize);
    EXPECT_TRUE(inv->sameRegion);
    // The region held the input, then the caller's output, when the service was called.
    ASSERT_EQ(inv->region.size(), 8u + c.outSize);
    EXPECT_EQ(std::vector<uint8_t>(inv->region.begin(), inv->region.begin() + 8), pattern(8, 81));
    EXPECT_EQ(std::vector<uint8_t>(inv->region.begin() + 8, inv->region.end()), pattern(c.outSize, 91));
    // The header follows the save layout, with only the region length at 72 set, here to 8 plus
    // outSize.
    const uint8_t* d = inv->bytes.data();
    EXPECT_EQ(readAt<int32_t>(d, 0), 0);
    EXPECT_TRUE(allZero(d + 4, 24));  // five lengths and the value
    EXPECT_EQ(readAt<int32_t>(d, 72), static_cast<int32_t>(8 + c.outSize));
    // What the service wrote comes back, whatever it returned.
    EXPECT_EQ(input, std::vector<uint8_t>(answer.begin(), answer.begin() + 8));
    EXPECT_EQ(output, std::vector<uint8_t>(answer.begin() + 8, answer.end()));
  }
  // Two of the three cases use outSize 4, so the debug line appears twice.
  EXPECT_EQ(log.count("forkCaFaceDetectInvoke nInputSize=8, nOutputSize=4 cmd=12", ANDROID_LOG_DEBUG), 2)
      << log.dump();
}

TEST_F(BridgeMemory, DetectRefusesWhatTheRegionCannotHold) {
  struct DetectFault {
    const char* what;
    RegionScript region;
    Fault memoryFault;
    Fault invokeFault;
    bool invoked;
  };
  // An 8-byte input and a 4-byte output need 12 bytes. Each case either shortens that or fails a
  // reply, and only the last case reaches the invoke call.
  std::vector<DetectFault> cases = {
      {"region smaller than both buffers", {0, 10, 12}, Fault::None, Fault::None, false},
      {"claimed length below both buffers", {0, 12, 11}, Fault::None, Fault::None, false},
      {"length 0", {0, 12, 0}, Fault::None, Fault::None, false},
      {"no memory", {0, 0, 12}, Fault::None, Fault::None, false},
      {"status 1", {1, 12, 12}, Fault::None, Fault::None, false},
      {"memory reply never arrives", {0, 12, 12}, Fault::NoCallback, Fault::None, false},
      {"memory transport fails", {0, 12, 12}, Fault::TransportError, Fault::None, false},
      {"invoke transport fails", {0, 12, 12}, Fault::None, Fault::TransportError, true},
  };
  for (const DetectFault& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFaceUnlock::uninstall();
    fake = FakeFaceUnlock::install();
    fake->detectRegion = c.region;
    // Filler for the fake to write, so any copy-back after a failure would show up as 0xee in the
    // caller's buffers.
    fake->detectWrite = std::vector<uint8_t>(12, 0xee);
    fake->setFault(Method::forkCaFaceDetectMemory, c.memoryFault);
    fake->setFault(Method::forkCaFaceDetectInvoke, c.invokeFault);
    std::vector<uint8_t> input = pattern(8, 3), output = pattern(4, 5);
    unsigned outSize = 4;
    EXPECT_EQ(forkCaFaceDetectInvokeCommandHidl(1, input.data(), 8, output.data(), &outSize), -1);
    EXPECT_EQ(fake->count(Method::forkCaFaceDetectInvoke), c.invoked ? 1u : 0u);
    // On every failure both caller buffers keep their original patterns.
    EXPECT_EQ(input, pattern(8, 3));
    EXPECT_EQ(output, pattern(4, 5));
  }

  // Caller mistakes end before the service is asked.
  std::vector<uint8_t> buf(8);
  unsigned four = 4, zero = 0;
  // The cases are a null size pointer, a null input of size 8, and a null output while outSize is
  // 4.
  EXPECT_EQ(forkCaFaceDetectInvokeCommandHidl(1, buf.data(), 8, buf.data(), nullptr), -1);
  EXPECT_EQ(forkCaFaceDetectInvokeCommandHidl(1, nullptr, 8, buf.data(), &four), -1);
  EXPECT_EQ(forkCaFaceDetectInvokeCommandHidl(1, buf.data(), 8, nullptr, &four), -1);
  size_t before = FakeFaceUnlock::lookups();
  // With outSize 0 the output pointer is not checked. The UINT32_MAX input gets past the argument
  // checks to the service lookup, so the lookup count grows by exactly one.
  EXPECT_EQ(forkCaFaceDetectInvokeCommandHidl(1, buf.data(), UINT32_MAX, buf.data(), &zero), -1);
  EXPECT_EQ(FakeFaceUnlock::lookups(), before + 1);  // sizes this large only fail on the region
}

}  // namespace
}  // namespace fakefu
