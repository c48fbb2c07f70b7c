// The gemmlowp entries that move bytes without requantising: reorg both
// ways, reshape and the softmax copies.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lowp_ops.h"
#include "lowp_test_util.h"
#include "random_fill.h"
#include "tensor_factory.h"
#include "zest_log.h"

namespace {

using namespace testsupport;

// The two layouts that each copy test runs through.
constexpr int kLayouts[] = {kNCHW, kNHWC};

using LowpCopy = lowp_test::LowpOpsTest;

TEST_F(LowpCopy, ReorgFollowsTheBlockFormulaBothWays) {
  // Reorg with stride 2 between 4 channels of 2x2 and 1 channel of 4x4, both holding 16 bytes,
  // with values 0..15.
  const shape4 is{1, 4, 2, 2}, os{1, 1, 4, 4};
  std::vector<uint8_t> v(16);
  for (int i = 0; i < 16; ++i) v[i] = static_cast<uint8_t>(i);
  // Maps input element (k, j, i) to a flat position in the 4x4 plane. For example, k = 3, j = 1, i
  // = 0 gives w2 = 1, h2 = 3 and 1 + 4*3 = 13.
  auto target = [](int k, int j, int i) {
    const int off = k / 1, w2 = i * 2 + off % 2, h2 = j * 2 + off / 2;
    return w2 + 2 * 2 * (h2 + 2 * 2 * 0);
  };
  for (int direction : {0, 1}) {
    _vtensor_* out = t.u8_output(os, kNCHW);
    ASSERT_EQ(lowp_ops_reorg("reorg", ws(), t.u8(is, kNCHW, v), out, 2, direction), 0);
    const auto got = read_u8(out, kNCHW);
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
          // a is the planar NCHW position of (k, j, i). Direction 1 must move v[a] to z, and
          // direction 0 must move v[z] to a.
          const int a = i + 2 * (j + 2 * k), z = target(k, j, i);
          if (direction)
            EXPECT_EQ(got[z], v[a]);
          else
            EXPECT_EQ(got[a], v[z]);
        }
  }
  // Shapes the formula would lead outside of are refused.
  EXPECT_EQ(lowp_ops_reorg("reorg", ws(), t.u8(is, kNCHW, v), t.u8_output({1, 2, 4, 2}, kNCHW), 2, 1),
            ERR_LOWP_PARAM);
  // A stride of 0 and a 4x3 output (12 bytes) are refused as well.
  EXPECT_EQ(lowp_ops_reorg("reorg", ws(), t.u8(is, kNCHW, v), t.u8_output(os, kNCHW), 0, 1), ERR_LOWP_PARAM);
  EXPECT_EQ(lowp_ops_reorg("reorg", ws(), t.u8(is, kNCHW, v), t.u8_output({1, 1, 4, 3}, kNCHW), 2, 1),
            ERR_LOWP_PARAM);
}

TEST_F(LowpCopy, ReshapeAndSoftmaxCopyBytes) {
  const auto v = random_u8(rng, 24);
  for (int layout : kLayouts) {
    auto reshape = layout == kNHWC ? lowp_ops_reshape_nhwc : lowp_ops_reshape;
    auto softmax = layout == kNHWC ? lowp_ops_softmax_nhwc : lowp_ops_softmax;
    _vtensor_* r = t.u8_output({1, 24, 1, 1}, layout, {0.2f, 4});
    ASSERT_EQ(reshape("r", ws(), t.u8({1, 1, 1, 24}, layout, v, {0.2f, 4}), r), 0);
    EXPECT_EQ(read_u8(r, layout), v);
    _vtensor_* s = t.u8_output({1, 2, 3, 4}, layout, {0.5f, 99});
    ASSERT_EQ(softmax("s", ws(), t.u8({1, 2, 3, 4}, layout, v, {0.02f, 3}), s), 0);
    EXPECT_EQ(read_u8(s, layout), v);
    // The softmax copy gives its output the input's 0.02 scale and zero point 3, replacing the 0.5
    // and 99 it was made with.
    EXPECT_EQ(s->scale, 0.02f);
    EXPECT_EQ(s->zero_point, 3);
    _vtensor_* small = t.u8_output({1, 2, 3, 5}, layout);
    // Thirty output bytes against 24 input bytes are refused by both entries, and the output keeps
    // its 0xA5 fill.
    EXPECT_EQ(reshape("r", ws(), t.u8({1, 2, 3, 4}, layout, v), small), ERR_LOWP_PARAM);
    EXPECT_EQ(softmax("s", ws(), t.u8({1, 2, 3, 4}, layout, v), small), ERR_LOWP_PARAM);
    EXPECT_EQ(read_u8(small, layout), std::vector<uint8_t>(30, 0xA5));
  }
}

}  // namespace
