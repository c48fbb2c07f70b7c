// Float data movement: element mappings against plain index arithmetic,
// round trips, and refusals that leave the output untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "copt_ops.h"
#include "log_capture.h"
#include "random_fill.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

namespace {

// Returns 0, 1, ..., n-1 as floats, so every element's expected position can be read off its
// value.
std::vector<float> iota(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// True only when every element read back in `layout` is NaN. Any finite value written by an
// operator makes it false, and an empty tensor gives true.
bool untouched(_vtensor_* t, int layout) {
  const std::vector<float> v = read_f32(t, layout);
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isnan(x); });
}

// Dimension `axis` (0 n, 1 c, 2 h, 3 w) of a shape.
int& dim(shape4& s, int axis) { return axis == 0 ? s.n : axis == 1 ? s.c : axis == 2 ? s.h : s.w; }

// Element (n, c, h, w) of a plain NCHW vector of shape s.
float at(const std::vector<float>& v, const shape4& s, int n, int c, int h, int w) {
  // Both expected and actual data are indexed through layout_offset with kNCHW, so each check
  // compares the same logical element.
  return v[size_t(layout_offset(kNCHW, s, n, c, h, w))];
}

}  // namespace

// The input is NCHW (1, 2, 2, 2) holding 0..7, reshaped into eight channels of one pixel, once
// with each entry point.
TEST(CoptLayout, ReshapeFlattensPixelFirstInBothVariants) {
  CoptWorkspace w("copt|COPT", 2);
  TensorSet ts(&w.ws);
  // NCHW (1, 2, 2, 2): channel 0 holds 0..3, channel 1 holds 4..7.
  _vtensor_* in = ts.f32({1, 2, 2, 2}, kNCHW, iota(8));
  _vtensor_* out = ts.f32_output({1, 8, 1, 1}, kNCHW);
  ASSERT_EQ(copt_ops_reshape_nchw("", &w.ws, in, out), 0);
  // The flattening is pixel first: each (h, w) position gives its channel 0 value and then its
  // channel 1 value. So position 0 yields 0 and 4, and position 1 yields 1 and 5.
  EXPECT_EQ(read_f32(out, kNCHW), (std::vector<float>{0, 4, 1, 5, 2, 6, 3, 7}));
  _vtensor_* out2 = ts.f32_output({1, 8, 1, 1}, kNHWC);
  ASSERT_EQ(copt_ops_reshape_nhwc("", &w.ws, in, out2), 0);
  // With h and w both 1, NHWC and NCHW orders coincide, so reading the NHWC output as NCHW must
  // give the same list.
  EXPECT_EQ(read_f32(out2, kNCHW), (std::vector<float>{0, 4, 1, 5, 2, 6, 3, 7}));
  // Seven channels cannot hold the eight input values, so the call must fail and write nothing.
  _vtensor_* small = ts.f32_output({1, 7, 1, 1}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_reshape_nhwc("", &w.ws, in, small), ERR_COPT_PARAM);
  EXPECT_TRUE(untouched(small, kNHWC));
}

TEST(CoptLayout, ConcatOfOneToSixInputsInBothLayoutsAndThreadCounts) {
  CoptWorkspace w("copt|COPT", 4);
  std::mt19937 rng(3);
  // Covers every input count from 1 to 6, both output layouts and 1 or 3 threads. Each combination
  // gets a fresh TensorSet and nthread is set before the call.
  for (int k = 1; k <= 6; ++k) {
    for (int layout : {kNCHW, kNHWC}) {
      for (int t : {1, 3}) {
        SCOPED_TRACE(std::to_string(k) + " inputs, layout " + std::to_string(layout) + ", " +
                     std::to_string(t) + " threads");
        w.ws.nthread = t;
        TensorSet ts(&w.ws);
        std::vector<_vtensor_*> inputs;
        std::vector<std::vector<float>> values;
        std::vector<int> channels;
        int total = 0;
        for (int i = 0; i < k; ++i) {
          // The channel counts for i = 0..5 are 1, 4, 2, 5, 3, 1. Inputs therefore differ in
          // depth, and six inputs total 16 channels.
          channels.push_back(1 + (i * 3) % 5);
          const shape4 s{2, channels.back(), 3, 5};
          values.push_back(random_f32(rng, s.count()));
          // The inputs are always stored NCHW, so only the output layout and the entry point
          // chosen from it change between cases.
          inputs.push_back(ts.f32(s, kNCHW, values.back()));
          total += channels.back();
        }
        const shape4 os{2, total, 3, 5};
        _vtensor_* out = ts.f32_output(os, layout);
        ASSERT_EQ((layout == kNCHW ? copt_ops_concat_nchw : copt_ops_concat_nhwc)("", &w.ws, inputs, out), 0);
        const std::vector<float> got = read_f32(out, kNCHW);
        // off is the running channel sum. Input i must appear in output channels [off, off +
        // channels[i]), in the order the inputs were given.
        int off = 0;
        for (int i = 0; i < k; ++i) {
          const shape4 s{2, channels[size_t(i)], 3, 5};
          for (int n = 0; n < 2; ++n)
            for (int c = 0; c < s.c; ++c)
              for (int h = 0; h < 3; ++h)
                for (int x = 0; x < 5; ++x)
                  ASSERT_EQ(at(got, os, n, off + c, h, x), at(values[size_t(i)], s, n, c, h, x));
          off += s.c;
        }
      }
    }
  }
  // After the loop, a refusal case: the two channel counts add up to the output's 4, but the
  // second input is 4 wide against an output width of 3.
  TensorSet ts(&w.ws);
  std::vector<_vtensor_*> inputs = {ts.f32({1, 2, 3, 3}, kNHWC, iota(18)),
                                    ts.f32({1, 2, 3, 4}, kNHWC, iota(24))};
  _vtensor_* out = ts.f32_output({1, 4, 3, 3}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_concat_nhwc("", &w.ws, inputs, out), ERR_COPT_PARAM);
  EXPECT_TRUE(untouched(out, kNHWC));
}

TEST(CoptLayout, PadPlacesTheInputInItsWindowAndZerosElsewhere) {
  CoptWorkspace w("copt|COPT", 2);
  std::mt19937 rng(5);
  // Four margin sets. The first is all zero, so the output shape equals the input shape and
  // padding is a plain copy.
  const opp_pad table[] = {
      {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0, 1, 1}, {1, 2, 0, 3, 0, 1, 2, 0}, {0, 3, 2, 1, 1, 0, 0, 2}};
  const shape4 s{2, 3, 4, 5};
  const std::vector<float> x = random_f32(rng, s.count());
  for (const opp_pad& p : table) {
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE("layout " + std::to_string(layout));
      TensorSet ts(&w.ws);
      // Each output dimension grows by its before and after margins. For example, before 1 and
      // after 2 on h turn 4 rows into 7.
      const shape4 os{s.n + p.pad_n_before + p.pad_n_after, s.c + p.pad_c_before + p.pad_c_after,
                      s.h + p.pad_h_before + p.pad_h_after, s.w + p.pad_w_before + p.pad_w_after};
      _vtensor_* in = ts.f32(s, kNCHW, x);
      _vtensor_* out = ts.f32_output(os, layout);
      ASSERT_EQ((layout == kNCHW ? copt_ops_pad_nchw : copt_ops_pad_nhwc)("", &w.ws, in, out, &p), 0);
      const std::vector<float> got = read_f32(out, kNCHW);
      for (int n = 0; n < os.n; ++n)
        for (int c = 0; c < os.c; ++c)
          for (int h = 0; h < os.h; ++h)
            for (int q = 0; q < os.w; ++q) {
              // Each output coordinate is mapped back by subtracting the before margins. The point
              // is inside only if all four results fall within s; any other point must read 0.
              const int sn = n - p.pad_n_before, sc = c - p.pad_c_before, sh = h - p.pad_h_before,
                        sw = q - p.pad_w_before;
              const bool inside =
                  sn >= 0 && sn < s.n && sc >= 0 && sc < s.c && sh >= 0 && sh < s.h && sw >= 0 && sw < s.w;
              ASSERT_EQ(at(got, os, n, c, h, q), inside ? at(x, s, sn, sc, sh, sw) : 0.0f);
            }
      // Margins that do not match the output are refused.
      opp_pad bad = p;
      // One extra column after makes the margins disagree with os, which keeps its original width.
      bad.pad_w_after += 1;
      _vtensor_* out2 = ts.f32_output(os, layout);
      LogCapture log;
      // The nhwc entry is used here for both layouts, and the result is checked in the current
      // layout.
      EXPECT_EQ(copt_ops_pad_nhwc("", &w.ws, in, out2, &bad), ERR_COPT_PARAM);
      EXPECT_TRUE(untouched(out2, layout));
    }
  }
}

// Two images of three values each go into five channels per image. Each image keeps its three
// values first, followed by two zeros.
TEST(CoptLayout, PaddingFillsEachImageShare) {
  CoptWorkspace w("copt", 2);
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.f32({2, 1, 1, 3}, kNHWC, {1, 2, 3, 4, 5, 6});
  _vtensor_* out = ts.f32_output({2, 5, 1, 1}, kNHWC);
  ASSERT_EQ(copt_ops_padding_nchw("", &w.ws, in, out), 0);
  EXPECT_EQ(read_f32(out, kNHWC), (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
  // Two channels per image are fewer than the three values each image holds, so the call is
  // refused.
  _vtensor_* small = ts.f32_output({2, 2, 1, 1}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_padding_nchw("", &w.ws, in, small), ERR_COPT_PARAM);
  EXPECT_TRUE(untouched(small, kNHWC));
}

TEST(CoptLayout, SplitOnEveryAxisThenConcatGivesTheInputBack) {
  CoptWorkspace w("copt|COPT", 2);
  std::mt19937 rng(7);
  const shape4 s{3, 6, 4, 5};
  const std::vector<float> x = random_f32(rng, s.count());
  for (int axis = 0; axis < 4; ++axis) {
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE("axis " + std::to_string(axis) + ", layout " + std::to_string(layout));
      TensorSet ts(&w.ws);
      _vtensor_* in =
          ts.f32(s, layout == kNCHW ? kNHWC : kNCHW, permute(x, kNCHW, layout == kNCHW ? kNHWC : kNCHW, s));
      const int size[4] = {s.n, s.c, s.h, s.w};
      // Along the axis, the two outputs take first = size / 2 and size - first - 1 entries, so one
      // trailing slice is dropped. For c = 6 that is 3 and 2, leaving channel 5 unused; for n = 3
      // it is 1 and 1; for w = 5 it is 2 and 2.
      const int first = size[axis] / 2;
      std::vector<_vtensor_*> outputs;
      for (int part : {first, size[axis] - first - 1}) {  // the last slice is left out
        shape4 o = s;
        dim(o, axis) = part;
        outputs.push_back(ts.f32_output(o, layout));
      }
      ASSERT_EQ((layout == kNCHW ? copt_ops_tensorflow_split_nchw : copt_ops_tensorflow_split_nhwc)(
                    "", &w.ws, in, outputs, axis),
                0);
      // base is where the current output starts along the split axis. It advances by each output's
      // extent, so the source coordinate is the output coordinate shifted by base on that axis
      // only.
      int base = 0;
      for (_vtensor_* out : outputs) {
        shape4 o = shape_of(out);
        const std::vector<float> got = read_f32(out, kNCHW);
        for (int n = 0; n < o.n; ++n)
          for (int c = 0; c < o.c; ++c)
            for (int h = 0; h < o.h; ++h)
              for (int q = 0; q < o.w; ++q) {
                int src[4] = {n, c, h, q};
                src[axis] += base;
                ASSERT_EQ(at(got, o, n, c, h, q), at(x, s, src[0], src[1], src[2], src[3]));
              }
        base += dim(o, axis);
      }
      // s.n is 3, so this runs for the channel axis alone. That is the only axis concat joins
      // along.
      if (axis == 1 && s.n == 3) {
        // Along the channels, concat of the slices rebuilds them.
        shape4 cs = s;
        // cs.c = base counts only the channels that were copied out (5 of 6), so the rejoined
        // tensor is compared with the first five channels of x.
        cs.c = base;
        _vtensor_* back = ts.f32_output(cs, layout);
        ASSERT_EQ((layout == kNCHW ? copt_ops_concat_nchw : copt_ops_concat_nhwc)("", &w.ws, outputs, back),
                  0);
        const std::vector<float> got = read_f32(back, kNCHW);
        for (int n = 0; n < s.n; ++n)
          for (int c = 0; c < base; ++c)
            for (int h = 0; h < s.h; ++h)
              for (int q = 0; q < s.w; ++q) ASSERT_EQ(at(got, cs, n, c, h, q), at(x, s, n, c, h, q));
      }
      // Outputs longer than the input along the axis are refused.
      shape4 o = s;
      // A single output one entry longer than the input along the axis cannot be filled from the
      // input.
      dim(o, axis) = size[axis] + 1;
      std::vector<_vtensor_*> too_long = {ts.f32_output(o, layout)};
      LogCapture log;
      EXPECT_EQ(copt_ops_tensorflow_split_nhwc("", &w.ws, in, too_long, axis), ERR_COPT_PARAM);
      EXPECT_TRUE(untouched(too_long[0], layout));
    }
  }
}

TEST(CoptLayout, ShufflechannelTransposesGroupsAndRefusesBadGroups) {
  CoptWorkspace w("copt|COPT", 2);
  for (int layout : {kNCHW, kNHWC}) {
    auto shuffle = layout == kNCHW ? copt_ops_shufflechannel_nchw : copt_ops_shufflechannel_nhwc;
    TensorSet ts(&w.ws);
    const shape4 s{2, 6, 2, 3};
    const std::vector<float> x = iota(s.count());
    // The input data is permuted into the tensor's own layout, so both entry points get a tensor
    // whose stored order matches the declared layout.
    _vtensor_* in = ts.f32(s, layout, permute(x, kNCHW, layout, s));
    _vtensor_* out = ts.f32_output(s, layout);
    ASSERT_EQ(shuffle("", &w.ws, in, out, 2), 0);
    const std::vector<float> got = read_f32(out, kNCHW);
    // With group 2, the six channels act as 2 rows of 3 and are transposed. Output channel c takes
    // input channel order[c]: 0, 3, 1, 4, 2, 5.
    const int order[6] = {0, 3, 1, 4, 2, 5};
    for (int n = 0; n < 2; ++n)
      for (int c = 0; c < 6; ++c)
        for (int h = 0; h < 2; ++h)
          for (int q = 0; q < 3; ++q) ASSERT_EQ(at(got, s, n, c, h, q), at(x, s, n, order[c], h, q));
    // Group 2 then group 3 (= 6 / 2) gives the input back.
    _vtensor_* back = ts.f32_output(s, layout);
    // Group 3 treats the shuffled channels as 3 rows of 2. Transposing those undoes the first
    // shuffle, so reading back as NCHW gives x exactly.
    ASSERT_EQ(shuffle("", &w.ws, out, back, 3), 0);
    EXPECT_EQ(read_f32(back, kNCHW), x);
    // Group 4 does not divide 6, and 0 and the negative values are refused as well.
    for (int g : {4, 0, -1, -2}) {
      SCOPED_TRACE("group " + std::to_string(g));
      _vtensor_* o = ts.f32_output(s, layout);
      LogCapture log;
      EXPECT_EQ(shuffle("", &w.ws, in, o, g), int32_t(0xF0009003u));
      // The expected log line reports group_column as 6 / g for positive g and 0 otherwise. For
      // example, g = 4 gives 1 and g = -1 gives 0.
      const std::string text = "group_column = " + std::to_string(g > 0 ? 6 / g : 0) +
                               ", group_row = " + std::to_string(g) + ", chs = 6";
      EXPECT_TRUE(log.contains(text)) << log.dump();
      EXPECT_TRUE(untouched(o, layout));
    }
  }
}

TEST(CoptLayout, SpaceToDepthAndBackGiveTheInput) {
  CoptWorkspace w("COPT", 2);
  std::mt19937 rng(9);
  for (int b : {1, 2, 3}) {
    SCOPED_TRACE("block " + std::to_string(b));
    TensorSet ts(&w.ws);
    // The source is 2b by 3b pixels and the deep tensor has b * b times the channels on a 2 by 3
    // grid. For b = 2 that is (2, 3, 4, 6) against (2, 12, 2, 3).
    const shape4 s{2, 3, 2 * b, 3 * b}, d{2, 3 * b * b, 2, 3};
    const std::vector<float> x = random_f32(rng, s.count());
    _vtensor_* in = ts.f32(s, kNCHW, x);
    _vtensor_* deep = ts.f32_output(d, kNHWC);
    _vtensor_* back = ts.f32_output(s, kNHWC);
    const opp_spacedepth p{b, 0};
    ASSERT_EQ(copt_ops_space2depth_nhwc("", &w.ws, in, deep, &p), 0);
    const std::vector<float> got = read_f32(deep, kNCHW);
    for (int n = 0; n < 2; ++n)
      for (int y = 0; y < 2; ++y)
        for (int q = 0; q < 3; ++q)
          for (int r = 0; r < b; ++r)
            for (int bx = 0; bx < b; ++bx)
              for (int c = 0; c < 3; ++c)
                ASSERT_EQ(at(got, d, n, (r * b + bx) * 3 + c, y, q), at(x, s, n, c, y * b + r, q * b + bx));
    // depth2space with the same parameters is the inverse, so the NHWC result read back as NCHW
    // must equal x bit for bit.
    ASSERT_EQ(copt_ops_depth2space_nhwc("", &w.ws, deep, back, &p), 0);
    EXPECT_EQ(read_f32(back, kNCHW), x);
    // A block one larger than the one the shapes were built for no longer fits them, so the call
    // is refused.
    const opp_spacedepth wrong{b + 1, 0};
    _vtensor_* o = ts.f32_output(d, kNHWC);
    LogCapture log;
    EXPECT_EQ(copt_ops_space2depth_nhwc("", &w.ws, in, o, &wrong), ERR_COPT_PARAM);
    EXPECT_TRUE(untouched(o, kNHWC));
  }
}

TEST(CoptLayout, UpsamplingScattersByIndexAndSkipsOutOfPlaneIndices) {
  CoptWorkspace w("copt", 2);
  TensorSet ts(&w.ws);
  // Two channels of 2 values into 2 x 3 planes; channel 0 names position 4
  // twice (the later value stays), channel 1 names 6 (outside) and -1.
  _vtensor_* in = ts.f32({1, 2, 1, 2}, kNCHW, {1, 2, 3, 4});
  // Index values are floats. 4.7 lands on position 4 just like 4.0, and the later value 2 is the
  // one kept.
  _vtensor_* idx = ts.f32({1, 2, 1, 2}, kNCHW, {4.7f, 4.0f, 6.0f, -1.0f});
  _vtensor_* out = ts.f32_output({1, 2, 2, 3}, kNCHW);
  LogCapture log;
  ASSERT_EQ(copt_ops_upsampling_nchw("", &w.ws, in, out, idx), 0);
  // Only position 4 of channel 0 is written. Channel 1 stays all zero because 6 is past the six
  // positions of a 2 x 3 plane and -1 is below them.
  EXPECT_EQ(read_f32(out, kNCHW), (std::vector<float>{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  // The two skipped indices are both from channel 1, and the call still returns success.
  EXPECT_TRUE(log.contains("2 indices outside"));
}
