/*
 * Tests format_trans, which reorders a 4-D tensor in place between numbered layouts and, between
 * layouts 3 and 4, also re-encodes each index value against a reference channel count c_in and
 * width w_in. Results are compared with testsupport's permute and layout_offset, and a reference
 * max pool supplies real index tensors. A counting allocator installed before each test shows
 * whether a temporary was requested and can be made to fail, so refused, trivial and failing calls
 * can be shown to allocate nothing or to leave data unchanged. Log counts use level 6 for errors
 * and 5 for warnings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "format_trans.h"
#include "log_capture.h"
#include "ref_layout.h"
#include "ref_pool.h"
#include "zest_log.h"

namespace {

using testsupport::layout_offset;
using testsupport::permute;

// Reset in SetUp so each test starts at zero requests with allocation enabled.
int g_allocs = 0;
bool g_fail_alloc = false;
void* counting_alloc(size_t bytes) {
  // Counted even when the request then fails, so an attempt that got nullptr still shows.
  ++g_allocs;
  return g_fail_alloc ? nullptr : std::malloc(bytes);
}

class ZestFormatTrans : public ::testing::Test {
 protected:
  void SetUp() override {
    g_allocs = 0;
    g_fail_alloc = false;
    format_trans_set_alloc(counting_alloc);
  }
  // Passing nullptr after each test keeps the counter from staying installed.
  void TearDown() override { format_trans_set_alloc(nullptr); }
};

// Pairs expected to succeed; 6->5 is here, while 5->6 is among the refused pairs.
const std::pair<int, int> kPairs[] = {{1, 2}, {2, 1}, {3, 4}, {4, 3}, {1, 5}, {5, 1}, {1, 6},
                                      {6, 1}, {5, 2}, {6, 5}, {2, 5}, {6, 2}, {2, 6}};

template <typename T>
void check_every_pair(uint32_t seed) {
  std::mt19937 rng(seed);
  for (int iter = 0; iter < 12; ++iter) {
    // Twelve random shapes, every side at least 1; values below 250 fit every element type tested,
    // uint8_t included.
    const int n = 1 + rng() % 3, c = 1 + rng() % 5, h = 1 + rng() % 4, w = 1 + rng() % 6;
    std::vector<T> src(static_cast<size_t>(n) * c * h * w);
    for (auto& v : src) v = static_cast<T>(rng() % 250);
    for (const auto& p : kPairs) {
      SCOPED_TRACE(std::to_string(p.first) + "->" + std::to_string(p.second) + " shape " + std::to_string(n) +
                   "," + std::to_string(c) + "," + std::to_string(h) + "," + std::to_string(w));
      std::vector<T> data = src;
      // c_in = w_in = 1 keeps index values as they are: a pure re-ordering.
      ASSERT_TRUE(format_trans<T>(p.first, p.second, data.data(), n, c, h, w, 1, 1, 1));
      ASSERT_EQ(data, permute(src, p.first, p.second, {n, c, h, w}));
    }
    // Chains that return to their starting layout, such as 6->5->1->6, must give back the source
    // exactly.
    for (const auto& trip : std::vector<std::vector<int>>{{1, 2, 1}, {1, 6, 1}, {2, 5, 2}, {6, 5, 1, 6}}) {
      std::vector<T> data = src;
      for (size_t i = 0; i + 1 < trip.size(); ++i)
        ASSERT_TRUE(format_trans<T>(trip[i], trip[i + 1], data.data(), n, c, h, w, 1, 1, 1));
      ASSERT_EQ(data, src);
    }
  }
}

TEST_F(ZestFormatTrans, EveryPairEveryTypeMatchesNaivePermutation) {
  check_every_pair<uint8_t>(1);
  check_every_pair<float>(2);
  check_every_pair<uint16_t>(3);
  check_every_pair<int32_t>(4);
  // For all six layouts layout_index must match the reference offset at one position of a 2x3x4x5
  // tensor; layout 0 gives -1.
  for (int layout = 1; layout <= 6; ++layout)
    EXPECT_EQ(layout_index(layout, 2, 3, 4, 5, 1, 2, 3, 4), layout_offset(layout, {2, 3, 4, 5}, 1, 2, 3, 4));
  EXPECT_EQ(layout_index(0, 2, 3, 4, 5, 1, 2, 3, 4), -1);
}

TEST_F(ZestFormatTrans, UnsupportedPairsAreRefusedUntouched) {
  // Out-of-range layouts (0, 7, -1) and valid layouts with no supported path (5->6, 1->3, 2->4,
  // 4->1).
  const std::pair<int, int> refused[] = {{5, 6}, {1, 3}, {2, 4}, {0, 1}, {7, 2}, {4, 1}, {1, 0}, {-1, 2}};
  for (const auto& p : refused) {
    testsupport::LogCapture cap;
    std::vector<float> data = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(format_trans<float>(p.first, p.second, data.data(), 1, 2, 1, 3, 2, 1, 3));
    EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    const std::string want = "[LIBZEST ERR] format_trans error: (" + std::to_string(p.first) + "->" +
                             std::to_string(p.second) + ")";
    // Exactly one error naming the pair, and no other log entry.
    EXPECT_EQ(cap.count(want, 6), 1) << cap.dump();
    EXPECT_EQ(cap.entries().size(), 1u);
  }
  // No refusal requested a temporary.
  EXPECT_EQ(g_allocs, 0);
}

TEST_F(ZestFormatTrans, NoWorkWithoutAllocation) {
  std::vector<int32_t> data = {5, 6, 7, 8};
  // Identical source and target, even the invalid 0 and 9, succeeds with a zero reference shape.
  for (int l : {0, 1, 3, 6, 9}) EXPECT_TRUE(format_trans<int32_t>(l, l, data.data(), 1, 2, 1, 2, 0, 0, 0));
  // 1<->2 with h = w = 1: both orders coincide.
  EXPECT_TRUE(format_trans<int32_t>(1, 2, data.data(), 2, 2, 1, 1, 1, 1, 1));
  EXPECT_TRUE(format_trans<int32_t>(2, 1, data.data(), 2, 2, 1, 1, 1, 1, 1));
  EXPECT_EQ(data, (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(g_allocs, 0);
  // 3->4 on such a tensor still re-encodes: v*c_in + channel.
  std::vector<float> idx = {1, 2, 3};
  // Values 1, 2, 3 on channels 0, 1, 2 with c_in 3 become 1*3+0, 2*3+1, 3*3+2, that is 3, 7, 11.
  EXPECT_TRUE(format_trans<float>(3, 4, idx.data(), 1, 3, 1, 1, 3, 1, 1));
  EXPECT_EQ(idx, (std::vector<float>{3, 7, 11}));
}

TEST_F(ZestFormatTrans, FailedTemporaryLeavesDataUnchanged) {
  g_fail_alloc = true;
  testsupport::LogCapture cap;
  std::vector<float> data = {0, 1, 2, 3, 4, 5};
  std::vector<float> idx = {0, 1, 2, 3, 4, 5};
  // With every allocation failing, a plain reorder and an index conversion both return false.
  EXPECT_FALSE(format_trans<float>(1, 2, data.data(), 1, 2, 1, 3, 2, 1, 3));
  EXPECT_FALSE(format_trans<float>(3, 4, idx.data(), 1, 2, 1, 3, 2, 1, 3));  // nor re-encoded
  EXPECT_EQ(data, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(idx, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // One error per failed call.
  EXPECT_EQ(cap.count("format_trans", 6), 2) << cap.dump();
}

// Max pooling 2x2 stride 2 over n images of C x H x W, indices as layout 3
// (position inside the channel plane).
std::vector<float> pool_indices(std::mt19937& rng, int n, int C, int H, int W, int* ho, int* wo) {
  *ho = H / 2;
  *wo = W / 2;
  std::vector<float> in(static_cast<size_t>(n) * C * H * W);
  // Random values below 100000 spread the max positions; the reference pool's int64 indices are
  // turned into floats for format_trans<float>.
  for (auto& v : in) v = static_cast<float>(rng() % 100000);
  const pool_geometry g{n, C, H, W, *ho, *wo, 2, 2, 2, 2, 0, 0, 0, 0};
  const std::vector<int64_t> index = testsupport::max_pool_ref(g, testsupport::kNCHW, in.data()).index;
  return std::vector<float>(index.begin(), index.end());
}

TEST_F(ZestFormatTrans, IndexTensorsReencodeEveryImageAndRoundTrip) {
  std::mt19937 rng(8);
  for (int n : {1, 2, 3}) {
    const int C = 3, H = 6, W = 8;
    int ho, wo;
    const std::vector<float> planar = pool_indices(rng, n, C, H, W, &ho, &wo);
    // Expected interleaved: NHWC order, value (position)*C + k, for every image.
    std::vector<float> want = permute(planar, 3, 4, {n, C, ho, wo});
    for (int b = 0; b < n; ++b)
      for (int y = 0; y < ho; ++y)
        for (int x = 0; x < wo; ++x)
          for (int k = 0; k < C; ++k) {
            float& v = want[layout_offset(4, {n, C, ho, wo}, b, k, y, x)];
            v = v * C + k;
          }
    std::vector<float> data = planar;
    ASSERT_TRUE(format_trans<float>(3, 4, data.data(), n, C, ho, wo, C, H, W));
    EXPECT_EQ(data, want) << "n = " << n;
    // Converting back with the same reference shape must restore the planar indices.
    ASSERT_TRUE(format_trans<float>(4, 3, data.data(), n, C, ho, wo, C, H, W));
    EXPECT_EQ(data, planar) << "n = " << n;

    // The same through the integer element types.
    std::vector<int32_t> ip(planar.begin(), planar.end());
    std::vector<int32_t> id = ip;
    ASSERT_TRUE(format_trans<int32_t>(3, 4, id.data(), n, C, ho, wo, C, H, W));
    EXPECT_EQ(id, std::vector<int32_t>(want.begin(), want.end()));
    ASSERT_TRUE(format_trans<int32_t>(4, 3, id.data(), n, C, ho, wo, C, H, W));
    EXPECT_EQ(id, ip);
  }
}

TEST_F(ZestFormatTrans, IndexValueRules) {
  // Floats are truncated toward zero before re-encoding: 7.9 acts as 7.
  std::vector<float> f = {7.9f, 7.0f};
  // c_in is 2: 7 on channel 0 gives 7*2+0 = 14, and 7 on channel 1 gives 15.
  ASSERT_TRUE(format_trans<float>(3, 4, f.data(), 1, 2, 1, 1, 2, 1, 4));
  EXPECT_EQ(f, (std::vector<float>{14.0f, 15.0f}));
  // 4->3: w_in*(v / (w_in*c_in)) + (v % (w_in*c_in)) / c_in.
  std::vector<float> g = {23.9f, 5.0f, 0.0f};
  // w_in*c_in is 12: 23 gives 4*1 + (11/3) = 7, 5 gives 4*0 + 5/3 = 1, and 0 stays 0.
  ASSERT_TRUE(format_trans<float>(4, 3, g.data(), 1, 3, 1, 1, 3, 1, 4));
  EXPECT_EQ(g, (std::vector<float>{7.0f, 1.0f, 0.0f}));
  // c_in = w_in = 1: 4->3 keeps every value.
  std::vector<uint16_t> u = {9, 100, 65535, 3};
  ASSERT_TRUE(format_trans<uint16_t>(4, 3, u.data(), 1, 1, 2, 2, 1, 1, 1));
  EXPECT_EQ(u, (std::vector<uint16_t>{9, 100, 65535, 3}));
  // Narrow types keep the low bits of the re-encoded value.
  std::vector<uint8_t> b = {200, 100};
  ASSERT_TRUE(format_trans<uint8_t>(3, 4, b.data(), 1, 2, 1, 1, 2, 1, 1));
  // 200*2+0 = 400 keeps its low byte, 144; 100*2+1 = 201 fits.
  EXPECT_EQ(b, (std::vector<uint8_t>{static_cast<uint8_t>(400), 201}));
}

// Float index values beyond the 32-bit range saturate (NaN counts as 0)
// before re-encoding. With one channel the value comes back as it was taken;
// with two, v * 2 + channel wraps to small exact values that tell INT32_MAX
// and INT32_MIN from their neighbours.
TEST_F(ZestFormatTrans, FloatIndicesSaturateAtThe32BitLimits) {
  const float big = 2147483648.0f, inf = INFINITY;
  const std::vector<float> extremes = {big, 3e9f, inf, -big, -3e9f, -inf, NAN, 5.9f, -5.9f};
  // INT32_MAX turned back into a float rounds to 2^31, so every saturated high value reads as big;
  // -5.9 truncates toward zero to -5.
  const std::vector<float> taken = {big, big, big, -big, -big, -big, 0, 5, -5};
  struct Case {
    int from, to, c;
    std::vector<float> in, want;
  } cases[] = {
      {3, 4, 1, extremes, taken},
      {4, 3, 1, extremes, taken},
      // Planes: channel 0 holds 2^31, -2^31, NaN; channel 1 holds 3e9, -inf, 7.
      {3, 4, 2, {big, -big, NAN, 3e9f, -inf, 7}, {-2, -1, 0, 1, 0, 15}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.from << "->" << k.to << " channels " << k.c);
    std::vector<float> data = k.in;
    // w = size / c, so each channel is one row of w values.
    const int w = static_cast<int>(data.size()) / k.c;
    ASSERT_TRUE(format_trans<float>(k.from, k.to, data.data(), 1, k.c, 1, w, k.c, 1, 1));
    // For two channels the interleaved pairs are INT32_MAX*2 = -2 and +1 = -1, INT32_MIN*2 = 0 and
    // +1 = 1, NaN giving 0, and 7*2+1 = 15.
    EXPECT_EQ(data, k.want);
  }
}

TEST_F(ZestFormatTrans, MissingReferenceShapeReordersOnlyWithAWarning) {
  struct Case {
    int from, to, c_in, w_in;
  };
  // A zero c_in or w_in for 4->3, and a zero or negative c_in for 3->4.
  const Case cases[] = {{4, 3, 0, 5}, {4, 3, 3, 0}, {3, 4, 0, 0}, {3, 4, -2, 4}};
  // Warnings are turned on only for this test and set back to errors at its end, since the warning
  // is counted at level 5.
  zest_set_log(ZEST_LOG_WARNING, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    testsupport::LogCapture cap;
    std::vector<float> src = {10, 11, 12, 13, 14, 15};
    std::vector<float> data = src;
    EXPECT_TRUE(format_trans<float>(c.from, c.to, data.data(), 1, 3, 1, 2, c.c_in, 1, c.w_in));
    EXPECT_EQ(data, permute(src, c.from, c.to, {1, 3, 1, 2}));
    EXPECT_EQ(cap.count("format_trans", 5), 1) << cap.dump();
  }
  zest_set_log(ZEST_LOG_ERROR, nullptr);
}

TEST_F(ZestFormatTrans, EmptyOrNegativeShapesDoNothing) {
  float v = 3.0f;
  // A zero or negative dimension succeeds without touching the value.
  for (auto s : std::vector<std::vector<int>>{{0, 1, 1, 1}, {1, -1, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, -4}})
    EXPECT_TRUE(format_trans<float>(1, 2, &v, s[0], s[1], s[2], s[3], 1, 1, 1));
  EXPECT_EQ(v, 3.0f);
  // A null data pointer with a non-empty shape still reports success.
  EXPECT_TRUE(format_trans<float>(1, 2, static_cast<float*>(nullptr), 1, 2, 2, 2, 1, 1, 1));
}

TEST_F(ZestFormatTrans, ShapesBeyondAddressableMemoryAreRefused) {
  // Counts that overflow 64 bits, or whose bytes do: no temporary is sized
  // from a wrapped count and no index plane is touched.
  const int big = 1 << 16;
  struct Case {
    int from, to, n, c, h, w;
  };
  // 65536 to the fourth power is exactly 2^64; the INT32_MAX cases multiply to about 2.8e19, past
  // 2^64; the last is 2^62 elements, which fits, but at four bytes each is 2^64 bytes.
  const Case cases[] = {
      {1, 2, big, big, big, big},
      {2, 1, 2, INT32_MAX, INT32_MAX, 3},
      {3, 4, INT32_MAX, INT32_MAX, 2, 3},
      {1, 6, 1 << 30, 1 << 30, 4, 1},  // fits 64 bits, its bytes do not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    testsupport::LogCapture cap;
    float v[4] = {1, 2, 3, 4};
    // v holds only four floats, so the size check must reject before any element is read or
    // written.
    EXPECT_FALSE(format_trans<float>(c.from, c.to, v, c.n, c.c, c.h, c.w, 2, 1, 2));
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[3], 4.0f);
    EXPECT_EQ(cap.count("format_trans", 6), 1) << cap.dump();
  }
  EXPECT_EQ(g_allocs, 0);
}

}  // namespace
