// The parameter records are read by position (the core takes the 12th word
// of a convolution record as its group), so a record written with the
// networks' brace initialisers must put every value in its word.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "opp_params.h"

namespace {

template <typename R>
std::vector<int32_t> words(const R& r) {
  std::vector<int32_t> out(sizeof(R) / 4);
  std::memcpy(out.data(), &r, out.size() * 4);
  return out;
}

int32_t bits(float f) {
  int32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(OppParams, InitialisersLandInTheirWords) {
  // The depthwise down-sampling shape with a channel count of 96.
  const opp_conv conv = {96, 3, 3, 0, 0, 1, 1, 2, 2, 1, 1, 96, 0, 1, 0, -1.0f};
  const std::vector<int32_t> cw = {96, 3, 3, 0, 0, 1, 1, 2, 2, 1, 1, 96, 0, 1, 0, bits(-1.0f)};
  EXPECT_EQ(words(conv), cw);
  EXPECT_EQ(words(conv)[11], conv.group);

  const opp_pooling pool = {5, 4, 1, 2, 2, 3, 6, 7};
  EXPECT_EQ(words(pool), (std::vector<int32_t>{5, 4, 1, 2, 2, 3, 6, 7}));
  EXPECT_EQ(pool.kernel_w, 4);
  EXPECT_EQ(pool.pad_right, 7);

  const opp_pad pad = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(pad.pad_w_before, 4);
  EXPECT_EQ(pad.pad_n_after, 5);
  EXPECT_EQ(words(pad), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  const opp_spacedepth sd = {2, 1};
  EXPECT_EQ(words(sd), (std::vector<int32_t>{2, 1}));

  const opp_power pw = {2.0f, 0.5f, 1.0f};
  EXPECT_EQ(words(pw), (std::vector<int32_t>{bits(2.0f), bits(0.5f), bits(1.0f)}));

  const opp_mask_postprocesser mp = {0, 5, 16, 0.5f, 100, 100, 14, 14, 4};
  EXPECT_EQ(words(mp), (std::vector<int32_t>{0, 5, 16, bits(0.5f), 100, 100, 14, 14, 4}));

  static const int32_t strides[] = {4, 8};
  static const int32_t anchors[] = {3, 3};
  const opp_rcnn_proposal rp = {2, 16.0f, 1000, 0.7f, 7, 7, 4, 0, 0, 1, 1,
                                strides, anchors, nullptr};
  const std::vector<int32_t> rw = words(rp);
  EXPECT_EQ(rw[0], 2);
  EXPECT_EQ(rw[3], bits(0.7f));
  EXPECT_EQ(rw[6], 4);
  EXPECT_EQ(rw[10], bits(1.0f));
  EXPECT_EQ(rp.feat_strides_[1], 8);
  EXPECT_EQ(rp.num_anchors_, anchors);
}

}  // namespace
