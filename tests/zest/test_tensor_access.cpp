// Data access of the tensor: the conversion matrix against naive conversions,
// the element rules, failure paths, checksum and extremes, deep copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fake_ocl.h"
#include "format_trans.h"
#include "half.h"
#include "log_capture.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_memp.h"

namespace {

using testsupport::FakeOcl;
using testsupport::LogCapture;

// Values every storage form can hold exactly: q in 0..255, real = (q - 100) / 2.
constexpr float kScale = 0.5f;
constexpr int32_t kZp = 100;

struct Values {
  int n, c, h, w;
  std::vector<uint8_t> q;  // NCHW
  float real(size_t i) const { return (static_cast<int>(q[i]) - kZp) * kScale; }
};

Values make_values(int n, int c, int h, int w, unsigned seed) {
  Values v{n, c, h, w, {}};
  std::mt19937 rng(seed);
  v.q.resize(static_cast<size_t>(n) * c * h * w);
  for (uint8_t& x : v.q) x = static_cast<uint8_t>(rng() & 0xFF);
  return v;
}

// Position of NCHW element i in layout 1 or 2.
size_t pos(const Values& v, size_t i, int layout) {
  const int x = static_cast<int>(i % v.w), y = static_cast<int>(i / v.w % v.h);
  const int k = static_cast<int>(i / (v.w * v.h) % v.c), b = static_cast<int>(i / (v.w * v.h * v.c));
  if (layout == 2) return ((static_cast<size_t>(b) * v.h + y) * v.w + x) * v.c + k;
  return i;
}

template <typename T, typename F>
std::vector<T> arrange(const Values& v, int layout, F value_of) {
  std::vector<T> out(v.q.size());
  for (size_t i = 0; i < v.q.size(); ++i) out[pos(v, i, layout)] = value_of(i);
  return out;
}

enum Source {
  SRC_HOST_F32, SRC_HOST_U8, SRC_HOST_Q8, SRC_HOST_F16, SRC_HOST_I32,
  SRC_CL_F32, SRC_CL_F16, SRC_CL_U8, SRC_CL_IMAGE, SRC_COUNT
};
const char* const kSourceNames[] = {"host f32", "host u8", "host q8", "host f16", "host i32",
                                    "cl f32",   "cl f16",  "cl u8",   "cl image"};
enum Accessor { ACC_F32, ACC_U8, ACC_Q8, ACC_F16, ACC_I32, ACC_COUNT };
const char* const kAccessorNames[] = {"f32_data", "u8_data", "q8_data", "f16_data", "i32_data"};

// Caller-owned arrays a tensor is bound to; checked unchanged afterwards.
struct Bound {
  std::vector<float> f32;
  std::vector<uint8_t> u8;
  std::vector<uint16_t> f16;
  std::vector<int32_t> i32;
};

// Sets `t` up with the values in storage `src`, layout `layout` (device
// sources hold NHWC data).
void load(_vtensor_& t, FakeOcl& ocl, Bound& bound, const Values& v, Source src, int layout) {
  t.n = v.n;
  t.c = v.c;
  t.h = v.h;
  t.w = v.w;
  t.set_quant(-50, 77.5f, kScale, kZp);
  auto real = [&](size_t i) { return v.real(i); };
  auto byte = [&](size_t i) { return v.q[i]; };
  auto half = [&](size_t i) { return float_to_half_one(v.real(i)); };
  switch (src) {
    case SRC_HOST_F32:
      bound.f32 = arrange<float>(v, layout, real);
      t.host_f32 = bound.f32.data();
      t.f32_external = 1;
      t.kind = KIND_HOST_F32;
      break;
    case SRC_HOST_U8:
    case SRC_HOST_Q8:
      bound.u8 = arrange<uint8_t>(v, layout, byte);
      if (src == SRC_HOST_U8) {
        t.host_u8 = bound.u8.data();
        t.u8_external = 1;
        t.kind = KIND_HOST_U8;
      } else {
        t.host_q8 = bound.u8.data();
        t.q8_external = 1;
        t.kind = KIND_HOST_U8_COPY;
      }
      break;
    case SRC_HOST_F16:
      bound.f16 = arrange<uint16_t>(v, layout, half);
      t.host_f16 = bound.f16.data();
      t.f16_external = 1;
      t.kind = KIND_HOST_F16;
      break;
    case SRC_HOST_I32:
      // int32 values q read back as (q - zero point) * scale: the same reals.
      bound.i32 = arrange<int32_t>(v, layout, [&](size_t i) { return int32_t{v.q[i]}; });
      t.host_i32 = bound.i32.data();
      t.i32_external = 1;
      t.kind = KIND_HOST_I32;
      break;
    case SRC_CL_F32: {
      auto d = arrange<float>(v, 2, real);
      t.cl_f32 = ocl.make_buffer(d.data(), d.size() * 4);
      t.kind = KIND_CL_BUFFER_F32;
      break;
    }
    case SRC_CL_F16: {
      auto d = arrange<uint16_t>(v, 2, half);
      t.cl_f16 = ocl.make_buffer(d.data(), d.size() * 2);
      t.kind = KIND_CL_BUFFER_F16;
      break;
    }
    case SRC_CL_U8: {
      auto d = arrange<uint8_t>(v, 2, byte);
      t.cl_u8 = ocl.make_buffer(d.data(), d.size());
      t.kind = KIND_CL_BUFFER_U8;
      break;
    }
    case SRC_CL_IMAGE: {
      // Texel (x * c4/4 + k, y) holds channels 4k..4k+3 of pixel (y, x);
      // padding channels carry a sentinel that must never show up.
      const int c4 = (v.c + 3) / 4 * 4;
      std::vector<uint16_t> texels(static_cast<size_t>(v.h) * v.w * c4, 0x7BFF);
      for (size_t i = 0; i < v.q.size(); ++i) {
        const int x = static_cast<int>(i % v.w), y = static_cast<int>(i / v.w % v.h);
        const int k = static_cast<int>(i / (v.w * v.h) % v.c);
        texels[(static_cast<size_t>(y) * v.w + x) * c4 + k] = half(i);
      }
      t.image_w = c4 / 4 * v.w;
      t.image_h = v.h;
      t.cl_image = ocl.make_image(texels.data(), t.image_w, t.image_h);
      t.kind = KIND_CL_IMAGE_F16;
      break;
    }
    default:
      break;
  }
  t.layout = src >= SRC_CL_F32 ? 2 : layout;
}

// The values an accessor must return, in storage order `layout`.
template <typename T>
std::vector<T> expected(const Values& v, Accessor acc, int layout) {
  std::vector<T> out(v.q.size());
  for (size_t i = 0; i < v.q.size(); ++i) {
    double x = 0;
    switch (acc) {
      case ACC_F32: x = v.real(i); break;
      case ACC_F16: x = float_to_half_one(v.real(i)); break;
      default: x = v.q[i]; break;  // uint8 and int32 both give q back
    }
    out[pos(v, i, layout)] = static_cast<T>(x);
  }
  return out;
}

template <typename T>
void check_result(const T* got, const Values& v, Accessor acc, int layout) {
  ASSERT_NE(got, nullptr);
  const std::vector<T> want = expected<T>(v, acc, layout);
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!(got[i] == want[i]) && ++bad <= 3) {
      ADD_FAILURE() << "element " << i << ": got " << +got[i] << " want " << +want[i];
    }
  }
  EXPECT_EQ(bad, 0u);
}

TEST(TensorAccess, ConversionMatrix) {
  const int channels[] = {3, 4, 5};
  for (int ci = 0; ci < 3; ++ci) {
    const Values v = make_values(1, channels[ci], 3, 2, 11 + ci);
    for (int src = 0; src < SRC_COUNT; ++src) {
      for (int acc = 0; acc < ACC_COUNT; ++acc) {
        for (int src_layout = 1; src_layout <= 2; ++src_layout) {
          if (src >= SRC_CL_F32 && src_layout == 1) continue;  // device data are NHWC
          for (int req = 1; req <= 2; ++req) {
            for (int keep = 0; keep <= 1; ++keep) {
              SCOPED_TRACE(std::string(kSourceNames[src]) + " layout " +
                           std::to_string(src_layout) + " -> " + kAccessorNames[acc] + "(" +
                           std::to_string(req) + ", " + (keep ? "keep" : "move") +
                           "), c = " + std::to_string(v.c));
              _workspace_ ws;
              FakeOcl ocl;
              Bound bound;
              {
                _vtensor_ t(&ws);
                load(t, ocl, bound, v, static_cast<Source>(src), src_layout);
                const Bound before = bound;
                // int32 from half or device floats goes through f32_data(req, false).
                const bool always_moves =
                    acc == ACC_I32 && (src == SRC_HOST_F16 || src == SRC_CL_F32 ||
                                       src == SRC_CL_F16 || src == SRC_CL_IMAGE);
                const int order = (keep && !always_moves) ? src_layout : req;
                int32_t want_kind = 0;
                switch (acc) {
                  case ACC_F32:
                    check_result(t.f32_data(req, keep), v, ACC_F32, order);
                    want_kind = KIND_HOST_F32;
                    break;
                  case ACC_U8:
                    check_result(t.u8_data(req, keep), v, ACC_U8, order);
                    want_kind = KIND_HOST_U8;
                    break;
                  case ACC_Q8:
                    check_result(t.q8_data(req, keep), v, ACC_Q8, order);
                    want_kind = KIND_HOST_U8_COPY;
                    break;
                  case ACC_F16:
                    check_result(t.f16_data(req, keep), v, ACC_F16, order);
                    want_kind = KIND_HOST_F16;
                    break;
                  default:
                    check_result(t.i32_data(req, keep), v, ACC_I32, order);
                    want_kind = KIND_HOST_I32;
                    break;
                }
                EXPECT_EQ(t.kind, want_kind);
                EXPECT_EQ(t.layout, req);
                EXPECT_TRUE(before.f32 == bound.f32 && before.u8 == bound.u8 &&
                            before.f16 == bound.f16 && before.i32 == bound.i32)
                    << "a caller's array was written";
              }
              EXPECT_EQ(ocl.bad_releases, 0);
            }
          }
        }
      }
    }
  }
}

TEST(TensorAccess, ExternalDataAreReturnedInPlaceOrCopiedBeforeRearranging) {
  _workspace_ ws;
  float data[6] = {0, 1, 2, 3, 4, 5};
  const float original[6] = {0, 1, 2, 3, 4, 5};
  _vtensor_ t(&ws, data, "w");
  t.n = 1;
  t.c = 2;
  t.h = 1;
  t.w = 3;
  EXPECT_EQ(t.f32_data(1, false), data);
  EXPECT_EQ(t.f32_external, 1);
  float* nhwc = t.f32_data(2, false);
  ASSERT_NE(nhwc, data);
  EXPECT_EQ(t.f32_external, 0);
  const float want[6] = {0, 3, 1, 4, 2, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nhwc[i], want[i]);
  EXPECT_EQ(0, std::memcmp(data, original, sizeof data));
  // keep only relabels.
  EXPECT_EQ(t.f32_data(1, true), nhwc);
  EXPECT_EQ(t.layout, 1);
  EXPECT_EQ(nhwc[1], 3.0f);

  // A released tensor finds its bound data again and adopts the layout.
  uint8_t frame[6] = {9, 8, 7, 6, 5, 4};
  _vtensor_ in(&ws);
  in.bind_u8_nchw(frame, 1, 2, 1, 3);
  in.release();
  EXPECT_EQ(in.u8_data(2, false), frame);
  EXPECT_EQ(in.layout, 2);
  EXPECT_EQ(frame[1], 8);
}

TEST(TensorAccess, ConversionsNeverWriteIntoCallersArrays) {
  _workspace_ ws;
  uint8_t frame[4] = {10, 20, 30, 40};
  _vtensor_ t(&ws);
  t.bind_u8_nchw(frame, 1, 1, 2, 2);
  t.set_quant(0, 255, 1, 0);
  float* f = t.f32_data(1, false);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 4; ++i) f[i] = 99;
  uint8_t* u = t.u8_data(1, false);
  ASSERT_NE(u, nullptr);
  EXPECT_NE(u, frame);
  EXPECT_EQ(u[0], 99);
  EXPECT_EQ(frame[0], 10);
  EXPECT_EQ(frame[3], 40);

  // An adopted caller-owned working copy keeps its flag and is never rearranged.
  uint8_t q[6] = {1, 2, 3, 4, 5, 6};
  _vtensor_ a(&ws, 1, 2, 1, 3);
  a.host_q8 = q;
  a.q8_external = 1;
  a.kind = KIND_HOST_U8_COPY;
  a.layout = 1;
  uint8_t* nhwc = a.u8_data(2, false);
  ASSERT_NE(nhwc, nullptr);
  EXPECT_NE(nhwc, q);
  const uint8_t want[6] = {1, 4, 2, 5, 3, 6};
  EXPECT_EQ(0, std::memcmp(nhwc, want, 6));
  const uint8_t q_original[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, std::memcmp(q, q_original, 6));
}

TEST(TensorAccess, IndexTensorsAreReencodedWithTheirReferenceShape) {
  _workspace_ ws;
  // Positions 0 and 1 in each of two planes of a pooled input 2 wide, 2 channels.
  float pos[4] = {0, 1, 0, 1};
  _vtensor_ t(&ws, pos, "idx");
  t.n = 1;
  t.c = 2;
  t.h = 1;
  t.w = 2;
  t.layout = LAYOUT_INDEX_NCHW;
  t.ref_n = 1;
  t.ref_c = 2;
  t.ref_h = 2;
  t.ref_w = 2;
  const float* f = t.f32_data(LAYOUT_INDEX_NHWC, false);
  ASSERT_NE(f, nullptr);
  const float want[4] = {0, 1, 2, 3};  // v * channels + plane, interleaved
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f[i], want[i]) << i;
  EXPECT_EQ(pos[1], 1.0f);

  // uint8 data are only reordered; a missing reference shape does not crash.
  uint8_t raw[4] = {0, 1, 0, 1};
  _vtensor_ u(&ws, raw, "idx8");
  u.n = 1;
  u.c = 2;
  u.h = 1;
  u.w = 2;
  u.layout = LAYOUT_INDEX_NCHW;
  const uint8_t* b = u.u8_data(LAYOUT_INDEX_NHWC, false);
  ASSERT_NE(b, nullptr);
  const uint8_t wantb[4] = {0, 0, 1, 1};
  EXPECT_EQ(0, std::memcmp(b, wantb, 4));
  _vtensor_ noref(&ws, 1, 2, 1, 2);
  float* nf = noref.f32_data(LAYOUT_INDEX_NHWC, true);
  ASSERT_NE(nf, nullptr);
  EXPECT_NE(noref.f32_data(LAYOUT_INDEX_NCHW, false), nullptr);
}

TEST(TensorAccess, ElementRules) {
  _workspace_ ws;
  // Table path (more than 256 elements) equals the element path.
  for (int count : {256, 257, 1000}) {
    _vtensor_ t(&ws, 1, 1, 1, count);
    t.set_quant(0, 0, 0.37f, 77);
    uint8_t* u = t.u8_data(1, true);
    ASSERT_NE(u, nullptr);
    for (int i = 0; i < count; ++i) u[i] = static_cast<uint8_t>(i * 7);
    const uint16_t* h = t.f16_data(1, false);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(h[i], float_to_half_one(static_cast<float>((i * 7) % 256 - 77) * 0.37f))
          << "count " << count << " element " << i;
    }
  }
  // Byte 130 at scale 0.5, zero point 128 is 1.0.
  {
    _vtensor_ t(&ws, 1, 1, 1, 1);
    t.set_quant(0, 0, 0.5f, 128);
    *t.u8_data(1, true) = 130;
    EXPECT_EQ(*t.f32_data(1, false), 1.0f);
    *t.u8_data(1, true) = 130;
    EXPECT_EQ(*t.f16_data(1, false), 0x3C00);
    *t.u8_data(1, true) = 130;
    EXPECT_EQ(*t.i32_data(1, false), 130);  // widened, zero point not subtracted
  }
  // float -> int32: one fused multiply-add, ties away from zero, saturation.
  {
    const float in[] = {1.25f, -1.25f, 0.75f, 3e9f, -3e9f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()};
    const int32_t want[] = {3, -3, 2, INT32_MAX, INT32_MIN, INT32_MAX, 0};
    _vtensor_ t(&ws, 1, 1, 1, 7);
    t.set_quant(0, 0, 0.5f, 0);
    std::memcpy(t.f32_data(1, true), in, sizeof in);
    const int32_t* got = t.i32_data(1, false);
    ASSERT_NE(got, nullptr);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << "input " << in[i];
    // int32 -> float: (q - zero point) * scale.
    t.set_quant(0, 0, 0.25f, 10);
    const float* back = t.f32_data(1, false);
    EXPECT_EQ(back[0], (3 - 10) * 0.25f);
  }
  // The quantisation members follow the same rules.
  {
    _vtensor_ t(&ws, 1, 1, 1, 3);
    t.set_quant(0, 0, 0.5f, 4);
    float* f = t.f32_data(1, true);
    f[0] = 1.0f;
    f[1] = -2.0f;
    f[2] = 200.0f;
    uint8_t u[3];
    int32_t i[3];
    t.quant_u8(u, 3);
    t.quant_i32(i, 10);  // clamped to the tensor's count
    EXPECT_EQ(u[0], 6);
    EXPECT_EQ(u[1], 0);
    EXPECT_EQ(u[2], 255);
    EXPECT_EQ(i[2], 404);
    float d[3];
    t.dequant_i32(i, d, 3);
    EXPECT_EQ(d[2], 200.0f);
  }
}

TEST(TensorAccess, ReadsTheBufferThatKindNames) {
  _workspace_ ws;
  _vtensor_ t(&ws, 1, 1, 1, 2);
  t.set_quant(0, 0, 1.0f, 0);
  // Current values in host_u8, an older working copy in host_q8.
  uint8_t fresh[2] = {7, 9};
  t.host_u8 = fresh;
  t.u8_external = 1;
  t.host_q8 = static_cast<uint8_t*>(ws_malloc_round32(&ws, 2));
  t.host_q8[0] = t.host_q8[1] = 50;
  t.kind = KIND_HOST_U8;
  t.layout = 1;
  float d[2] = {};
  t.dequant_u8(d, 2);
  EXPECT_EQ(d[0], 7.0f);
  EXPECT_EQ(d[1], 9.0f);
  const float* f = t.f32_data(1, false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f[0], 7.0f);
  EXPECT_EQ(f[1], 9.0f);
  // Once the working copy is current, it is the one read.
  t.kind = KIND_HOST_U8_COPY;
  t.dequant_u8(d, 2);
  EXPECT_EQ(d[0], 50.0f);
}

// A kind that names no storage, or whose storage is missing, is broken
// labelling: no accessor may turn stale or uninitialised bytes into values.
TEST(TensorAccess, BrokenLabellingIsRefusedByEveryAccessor) {
  struct Case {
    const char* what;
    int32_t kind;
  };
  const Case cases[] = {
      {"unknown kind", 0x12345},         {"host f32 missing", KIND_HOST_F32},
      {"host u8 missing", KIND_HOST_U8}, {"working copy missing", KIND_HOST_U8_COPY},
      {"host f16 missing", KIND_HOST_F16}, {"host i32 missing", KIND_HOST_I32},
      {"cl f32 missing", KIND_CL_BUFFER_F32}, {"image missing", KIND_CL_IMAGE_F16},
  };
  for (const Case& c : cases) {
    for (int acc = 0; acc < ACC_COUNT; ++acc) {
      SCOPED_TRACE(std::string(c.what) + ", " + kAccessorNames[acc]);
      _workspace_ ws;
      LogCapture log;
      _vtensor_ t(&ws, 1, 1, 1, 2);
      t.set_quant(0, 0, 1.0f, 0);
      // Stale storages of every other form, all holding 50.
      float f32[2] = {50, 50};
      uint8_t u8[2] = {50, 50}, q8[2] = {50, 50};
      uint16_t f16[2] = {0x5240, 0x5240};
      int32_t i32[2] = {50, 50};
      if (c.kind != KIND_HOST_F32) t.bind_f32_nchw(f32, 1, 1, 1, 2);
      if (c.kind != KIND_HOST_U8) t.host_u8 = u8, t.u8_external = 1;
      if (c.kind != KIND_HOST_U8_COPY) t.host_q8 = q8, t.q8_external = 1;
      if (c.kind != KIND_HOST_F16) t.host_f16 = f16, t.f16_external = 1;
      if (c.kind != KIND_HOST_I32) t.host_i32 = i32, t.i32_external = 1;
      t.kind = c.kind;
      t.layout = 1;
      const void* got = nullptr;
      switch (acc) {
        case ACC_F32: got = t.f32_data(1, false); break;
        case ACC_U8: got = t.u8_data(1, false); break;
        case ACC_Q8: got = t.q8_data(1, false); break;
        case ACC_F16: got = t.f16_data(1, false); break;
        default: got = t.i32_data(1, false); break;
      }
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(t.kind, c.kind);
      EXPECT_EQ(t.layout, 1);
      EXPECT_GE(log.count("", 6), 1);
    }
  }
}

TEST(TensorAccess, FailuresReturnNullAndLeaveTheStateAlone) {
  _workspace_ ws;
  // No room for a float buffer: the uint8 tensor stays as it was.
  ws.memp = new zest_memp(nullptr, 32 * 4);
  ASSERT_EQ(ws_malloc_round32(&ws, 80), nullptr) << "the pool must be smaller than a frame";
  {
    LogCapture log;
    uint8_t frame[80] = {};
    _vtensor_ t(&ws);
    t.bind_u8(frame, 1, 2, 5, 8);
    EXPECT_EQ(t.f32_data(1, false), nullptr);
    EXPECT_EQ(t.kind, KIND_HOST_U8);
    EXPECT_EQ(t.layout, 2);
    EXPECT_GE(log.count("", 6), 1);
    // Nor for the copy the caller's frame needs before it can be rearranged.
    EXPECT_EQ(t.u8_data(1, false), nullptr);
    EXPECT_EQ(t.layout, 2);
    EXPECT_EQ(t.host_u8, frame);
  }
  // No temporary for the layout move: nothing is moved or relabelled.
  {
    _workspace_ heap;
    _vtensor_ t(&heap, 1, 2, 1, 3);
    float* f = t.f32_data(1, true);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 6; ++i) f[i] = static_cast<float>(i);
    format_trans_set_alloc([](size_t) -> void* { return nullptr; });
    EXPECT_EQ(t.f32_data(2, false), nullptr);
    format_trans_set_alloc(nullptr);
    EXPECT_EQ(t.kind, KIND_HOST_F32);
    EXPECT_EQ(t.layout, 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f[i], static_cast<float>(i));
  }
  // A failed device read.
  {
    FakeOcl ocl;
    _vtensor_ t(&ws, 1, 1, 1, 4);
    const float values[4] = {1, 2, 3, 4};
    t.cl_f32 = ocl.make_buffer(values, sizeof values);
    t.kind = KIND_CL_BUFFER_F32;
    t.layout = 2;
    ocl.fail_reads = true;
    EXPECT_EQ(t.f32_data(2, false), nullptr);
    EXPECT_EQ(t.kind, KIND_CL_BUFFER_F32);
    ocl.fail_reads = false;
    const float* f = t.f32_data(2, false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f[3], 4.0f);
  }
  // An image that does not hold the tensor's shape is not read past its end.
  {
    FakeOcl ocl;
    _vtensor_ t(&ws, 2, 4, 1, 1);
    t.cl_image = ocl.make_image(nullptr, 1, 1);
    t.image_w = t.image_h = 1;
    t.kind = KIND_CL_IMAGE_F16;
    t.layout = 2;
    EXPECT_EQ(t.f16_data(2, false), nullptr);
    EXPECT_EQ(ocl.reads, 0);
  }
  // Shapes whose count does not fit, and layouts that do not exist.
  {
    _vtensor_ t(&ws, 1 << 16, 1 << 16, 1, 1);
    EXPECT_EQ(t.f32_data(1, true), nullptr);
    _vtensor_ neg(&ws, 1, -3, 1, 1);
    EXPECT_EQ(neg.u8_data(1, true), nullptr);
    _vtensor_ ok(&ws, 1, 1, 1, 1);
    EXPECT_EQ(ok.i32_data(9, true), nullptr);
  }
}

TEST(TensorAccess, ChecksumAndExtremes) {
  _workspace_ ws;
  float data[3] = {1, 2, 3};
  _vtensor_ t(&ws, data, "x");
  t.n = t.c = t.h = 1;
  t.w = 3;
  EXPECT_EQ(t.checksum(), 6.0);
  EXPECT_EQ(t.kind, KIND_HOST_F32);
  EXPECT_EQ(t.layout, 2);
  EXPECT_EQ(t.max_value(), 3.0);
  EXPECT_EQ(t.min_value(), 1.0);
  EXPECT_EQ(t.layout, 1);

  // A uint8 NHWC tensor keeps its kind and layout: its buffer was not touched.
  uint8_t q[6] = {0, 10, 20, 30, 40, 50};
  _vtensor_ u(&ws);
  u.bind_u8(q, 1, 2, 1, 3);
  u.set_quant(0, 0, 1.0f, 0);
  EXPECT_EQ(u.max_value(), 50.0);
  EXPECT_EQ(u.min_value(), 0.0);
  EXPECT_EQ(u.kind, KIND_HOST_U8);
  EXPECT_EQ(u.layout, 2);
  EXPECT_EQ(u.u8_data(2, false), q);

  _vtensor_ empty(&ws, 1, 0, 1, 1);
  EXPECT_EQ(empty.checksum(), 0.0);
  EXPECT_EQ(empty.max_value(), -1.7976931348623157e308);
}

TEST(TensorAccess, DeepCopiesAreIndependent) {
  _workspace_ ws;
  FakeOcl ocl;
  _vtensor_ src(&ws, 1, 2, 2, 2);
  src.set_quant(1, 2, 0.5f, 3);
  src.set_next_quant(4, 5, 0.25f, 6);
  uint8_t* u = src.u8_data(2, true);
  for (int i = 0; i < 8; ++i) u[i] = static_cast<uint8_t>(i + 1);
  src.cl_f16 = ocl.make_buffer(nullptr, 16);
  ocl.bytes(src.cl_f16)[3] = 0xAB;

  _vtensor_* c = src.clone();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, KIND_HOST_U8);
  EXPECT_EQ(c->layout, 2);
  EXPECT_EQ(c->zero_point, 3);
  EXPECT_EQ(c->next_zero_point, 6);
  ASSERT_NE(c->host_u8, u);
  u[0] = 200;
  EXPECT_EQ(c->host_u8[0], 1);
  ASSERT_NE(c->cl_f16, nullptr);
  ASSERT_NE(c->cl_f16, src.cl_f16);
  EXPECT_EQ(ocl.bytes(c->cl_f16)[3], 0xAB);
  delete c;

  // copy_to from a float tensor leaves the destination's quantisation alone.
  _vtensor_ f(&ws, 1, 1, 1, 2);
  f.set_quant(9, 9, 9, 9);
  float* fv = f.f32_data(1, true);
  fv[0] = 1.5f;
  fv[1] = 2.5f;
  _vtensor_ dst(&ws, 1, 1, 1, 2);
  dst.set_quant(7, 7, 7, 7);
  ASSERT_EQ(f.copy_to(&dst), 0);
  EXPECT_EQ(dst.zero_point, 7);
  EXPECT_EQ(dst.f32_data(1, false)[1], 2.5f);
  ASSERT_EQ(src.copy_to(&dst), 0);  // from uint8: both sets come along
  EXPECT_EQ(dst.zero_point, 3);
  EXPECT_EQ(dst.next_zero_point, 6);
  EXPECT_EQ(dst.count(), 8);
  EXPECT_EQ(dst.host_u8[0], 200);
}

TEST(TensorAccess, CopiesGiveBackTheDestinationsDeviceObjects) {
  _workspace_ ws;
  FakeOcl ocl;
  _vtensor_ src(&ws, 1, 4, 2, 2);
  src.cl_f32 = ocl.make_buffer(nullptr, 64);
  src.cl_image = ocl.make_image(nullptr, 2, 2);
  src.image_w = 2;
  src.image_h = 2;
  src.kind = KIND_CL_IMAGE_F16;
  src.layout = 2;
  _vtensor_ dst(&ws, 1, 4, 2, 2);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(src.copy_clone(&dst), 0);
    EXPECT_EQ(dst.kind, KIND_CL_IMAGE_F16);
    EXPECT_EQ(dst.image_recycled, 0);
  }
  // Each round replaced the destination's buffer and image: the old buffers
  // were released, the old images went back to the pool and were taken again.
  EXPECT_EQ(ocl.releases, 2);
  EXPECT_EQ(ocl.recycles, 2);
  EXPECT_EQ(ocl.images_created, 1);
  EXPECT_EQ(ocl.images_from_pool, 2);
  EXPECT_EQ(ocl.live_count(), 4u);  // src and dst: one buffer and one image each

  // Into another shape: the destination is emptied first.
  _vtensor_ other(&ws, 1, 1, 1, 3);
  ASSERT_NE(other.f32_data(1, true), nullptr);
  other.cl_u8 = ocl.make_buffer(nullptr, 3);
  cl_mem old_u8 = other.cl_u8;
  ASSERT_EQ(src.copy_to(&other), 0);
  EXPECT_EQ(other.count(), 16);
  EXPECT_FALSE(ocl.live(old_u8));
  EXPECT_EQ(other.host_f32, nullptr);
  EXPECT_EQ(ocl.bad_releases, 0);
}

TEST(TensorAccess, CopyCloneIntoAnotherShapeIsAnError) {
  _workspace_ ws;
  LogCapture log;
  _vtensor_ a(&ws, 1, 2, 3, 4), b(&ws, 1, 2, 5, 4);
  ASSERT_NE(a.f32_data(1, true), nullptr);
  EXPECT_LT(a.copy_clone(&b), 0);
  EXPECT_TRUE(log.contains("t2->h = 5, h = 3", 6)) << log.dump();
  EXPECT_EQ(b.kind, 0);
  EXPECT_LT(a.copy_clone(nullptr), 0);
}

}  // namespace
