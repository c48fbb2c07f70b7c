// Quantised byte-moving operators: softmax (a copy with the input's
// quantisation), reshape, channel padding and upsampling, each requantising
// when the output's quantisation differs; the forwarded layout operators.
#include <gtest/gtest.h>

#include <cmath>

#include "log_capture.h"
#include "opp_params.h"
#include "qopt_fixture.h"
#include "qopt_ops.h"
#include "zest_log.h"

namespace {

using testsupport::same_values;

// Each test builds NHWC uint8 tensors through the shared `tensors` set, runs one operator on `ws`,
// and reads the bytes back with `read_u8`. Where the quantisation is unchanged the bytes must
// match exactly; where it changes they must lie within one code of the rounded real value. Calls
// with mismatched sizes or channel counts must return `ERR_QOPT_PARAM` under a `LogCapture` and
// leave their output untouched. The final test runs space-to-depth and depth-to-space with the
// same parameters, expects a round trip that restores the bytes, and checks that a split's second
// part holds the input's second half.
class QoptLayout : public QoptTest {};

TEST_F(QoptLayout, SoftmaxIsACopyWithTheInputsQuantisation) {
  const std::vector<uint8_t> c = testsupport::random_u8(rng, 24);
  _vtensor_* in = tensors.u8({1, 2, 3, 4}, LAYOUT_NHWC, c, {0.07f, 11});
  _vtensor_* out = tensors.u8_output({1, 2, 3, 4}, LAYOUT_NHWC, {0.5f, 200});
  ASSERT_EQ(qopt_ops_softmax_nhwc("softmax", &ws, in, out), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), c));
  // The requested 0.5 and 200 are replaced: the output reports the input's scale and zero point,
  // so the unchanged bytes keep their meaning.
  EXPECT_EQ(out->scale, 0.07f);
  EXPECT_EQ(out->zero_point, 11);
}

TEST_F(QoptLayout, ReshapeCopiesOrRequantises) {
  const std::vector<uint8_t> c = testsupport::random_u8(rng, 24);
  _vtensor_* in = tensors.u8({1, 2, 3, 4}, LAYOUT_NHWC, c, {0.1f, 20});
  // The shape differs but both hold 24 elements with the same quantisation, so a plain copy is
  // expected.
  _vtensor_* same = tensors.u8_output({1, 24, 1, 1}, LAYOUT_NHWC, {0.1f, 20});
  ASSERT_EQ(qopt_ops_reshape_nhwc("reshape", &ws, in, same), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(same, LAYOUT_NHWC), c));
  _vtensor_* other = tensors.u8_output({1, 24, 1, 1}, LAYOUT_NHWC, {0.2f, 30});
  ASSERT_EQ(qopt_ops_reshape_nhwc("reshape", &ws, in, other), 0);
  std::vector<double> real(24);
  for (int i = 0; i < 24; ++i)
    real[i] = std::min(255.0, std::max(0.0, std::floor(0.1 * (c[i] - 20) / 0.2 + 30.5)));
  EXPECT_TRUE(testsupport::within_codes(testsupport::read_u8(other, LAYOUT_NHWC), real, 1));
  // 25 elements against 24 is refused by reshape and by softmax alike.
  _vtensor_* larger = tensors.u8_output({1, 25, 1, 1}, LAYOUT_NHWC, {0.1f, 20});
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_reshape_nhwc("reshape", &ws, in, larger), ERR_QOPT_PARAM);
  EXPECT_EQ(qopt_ops_softmax_nhwc("softmax", &ws, in, larger), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(larger));
}

TEST_F(QoptLayout, PaddingFillsNewChannelsWithTheZeroPoint) {
  const std::vector<uint8_t> c = testsupport::random_u8(rng, 2 * 3 * 2 * 2);
  _vtensor_* in = tensors.u8({2, 3, 2, 2}, LAYOUT_NHWC, c, {0.1f, 20});
  // The output has one more channel. In NHWC each of the 2·2·2 = 8 pixels holds three copied bytes
  // followed by one byte equal to the zero point 20.
  _vtensor_* out = tensors.u8_output({2, 4, 2, 2}, LAYOUT_NHWC, {0.1f, 20});
  ASSERT_EQ(qopt_ops_padding_nhwc("padding", &ws, in, out), 0);
  const std::vector<uint8_t> got = testsupport::read_u8(out, LAYOUT_NHWC);
  for (int px = 0; px < 8; ++px) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[px * 4 + k], c[px * 3 + k]);
    EXPECT_EQ(got[px * 4 + 3], 20);
  }
  // An output with fewer channels than the input is refused.
  _vtensor_* fewer = tensors.u8_output({2, 2, 2, 2}, LAYOUT_NHWC);
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_padding_nhwc("padding", &ws, in, fewer), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(fewer));
}

// Indices from max pooling scatter the values back; positions nobody names
// hold the output zero point, indices outside the image are skipped, and the
// second image reads its own indices.
TEST_F(QoptLayout, UpsamplingScattersByTheIndices) {
  const std::vector<uint8_t> c{9, 8, 7, 6, 5, 4, 3, 2};
  _vtensor_* in = tensors.u8({2, 1, 2, 2}, LAYOUT_NHWC, c, {0.1f, 1});
  // Output images of 1 x 4 x 4; image 1 names one position twice and one outside.
  _vtensor_* index = tensors.f32({2, 1, 2, 2}, LAYOUT_INDEX_NHWC, {0, 3, 12, 15, 5, 5, 16, -1});
  _vtensor_* out = tensors.u8_output({2, 1, 4, 4}, LAYOUT_NHWC, {0.1f, 1});
  ASSERT_EQ(qopt_ops_upsampling_nhwc("up", &ws, in, out, index), 0);
  // Every position starts at the output zero point 1.
  std::vector<uint8_t> want(32, 1);
  want[0] = 9;
  want[3] = 8;
  want[12] = 7;
  want[15] = 6;
  want[16 + 5] = 4;  // the later write wins
  EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), want));
  // The index tensor covers one image for a two-image input, so the call is refused.
  _vtensor_* short_index = tensors.f32({1, 1, 2, 2}, LAYOUT_INDEX_NHWC, {0, 1, 2, 3});
  _vtensor_* out2 = tensors.u8_output({2, 1, 4, 4}, LAYOUT_NHWC, {0.1f, 1});
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_upsampling_nhwc("up", &ws, in, out2, short_index), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(out2));
}

TEST_F(QoptLayout, ForwardedOperatorsCountOnceAndMoveBytes) {
  const std::vector<uint8_t> c = testsupport::random_u8(rng, 16);
  _vtensor_* in = tensors.u8({1, 1, 4, 4}, LAYOUT_NHWC, c, {0.1f, 5});
  _vtensor_* deep = tensors.u8_output({1, 4, 2, 2}, LAYOUT_NHWC, {0.1f, 5});
  _vtensor_* back = tensors.u8_output({1, 1, 4, 4}, LAYOUT_NHWC, {0.1f, 5});
  const opp_spacedepth block{2, 0};
  ws.call_index = 0;
  // The 4×4×1 image becomes 2×2×4. Because the same parameters drive both calls, the second call
  // must restore the original bytes.
  ASSERT_EQ(qopt_ops_space2depth_nhwc("s2d", &ws, in, deep, &block), 0);
  ASSERT_EQ(qopt_ops_depth2space_nhwc("d2s", &ws, deep, back, &block), 0);
  // Each forwarded operator adds exactly one to the call count.
  EXPECT_EQ(ws.call_index, 2);
  EXPECT_TRUE(same_values(testsupport::read_u8(back, LAYOUT_NHWC), c));
  std::vector<_vtensor_*> halves{tensors.u8_output({1, 1, 2, 4}, LAYOUT_NHWC),
                                 tensors.u8_output({1, 1, 2, 4}, LAYOUT_NHWC)};
  // Each part is 2×4 with one channel, so in NHWC the second part is bytes 8 to 15 of the input.
  ASSERT_EQ(qopt_ops_tensorflow_split_nhwc("split", &ws, in, halves, 2), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(halves[1], LAYOUT_NHWC),
                          std::vector<uint8_t>(c.begin() + 8, c.end())));
}

}  // namespace
