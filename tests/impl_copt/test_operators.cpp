// The "copt" convolution, softmax, inner product, bilinear resize and the
// planar data layer against plain references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "geometry_gen.h"
#include "copt_ops.h"
#include "log_capture.h"
#include "random_fill.h"
#include "ref_conv.h"
#include "ref_resize.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

namespace {

// True only when every element read back is NaN. Any finite value written by a refused call makes
// it false.
bool untouched(_vtensor_* t, int layout) {
  const std::vector<float> v = read_f32(t, layout);
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isnan(x); });
}

}  // namespace

TEST(CoptConvNchw, DirectAndDepthwiseMatchReference) {
  CoptWorkspace w("copt", 2);
  std::mt19937 rng(3);
  for (conv_kind kind : {conv_kind::dense, conv_kind::depthwise}) {
    conv_gen_options o;
    o.kind = kind;
    // Only dilation 1 is generated, since dilated layers are refused by this entry.
    o.dilations = {1};
    o.max_size = 40;  // past 32 outputs
    int i = 0;
    for (const conv_geometry& g : conv_cases(kind == conv_kind::dense ? 51 : 52, 40, o)) {
      SCOPED_TRACE(testing::PrintToString(g));
      // Bias is used in two of every three cases: case 0 has none, cases 1 and 2 have one, and so
      // on.
      const bool bias = (i++ % 3) != 0;
      const shape4 is{g.batch, g.in_c, g.in_h, g.in_w}, os{g.batch, g.out_c, g.out_h, g.out_w};
      // The weights are out_c filters of in_c / group channels, which makes depthwise filters a
      // single channel deep.
      const shape4 ws{g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w};
      const std::vector<float> x = random_f32(rng, is.count()), wt = random_f32(rng, ws.count()),
                               b = random_f32(rng, size_t(g.out_c));
      std::vector<double> mag;
      const std::vector<double> want =
          conv_ref(g, kNCHW, x.data(), wt.data(), kNCHW, bias ? b.data() : nullptr, &mag);
      TensorSet ts(&w.ws);
      // The input is handed over in NHWC while the output is NCHW, so the call also has to read
      // across layouts.
      _vtensor_* in = ts.f32(is, kNHWC, permute(x, kNCHW, kNHWC, is));
      _vtensor_* out = ts.f32_output(os, kNCHW);
      _vtensor_* weight = ts.f32(ws, kNCHW, wt);
      _vtensor_* tb = bias ? ts.f32({1, g.out_c, 1, 1}, kNCHW, b) : nullptr;
      const opp_conv p = conv_record(g);
      const int calls = w.ws.call_index;
      ASSERT_EQ(copt_ops_conv_nchw("", &w.ws, in, out, weight, tb, &p), 0);
      // The workspace call counter must advance by exactly two for each convolution.
      EXPECT_EQ(w.ws.call_index - calls, 2);
      // The relative tolerance grows with the products summed per output, plus 3, times
      // FLT_EPSILON. A 3 x 3 kernel over 4 channels per group gives (36 + 3) * FLT_EPSILON.
      const double tol = (g.kernel_h * g.kernel_w * (g.in_c / g.group) + 3) * double(FLT_EPSILON);
      EXPECT_TRUE(near_values(read_f32(out, kNCHW), want, 0.0, tol, &mag, where{os, kNCHW}));
    }
  }
}

TEST(CoptConvNchw, RefusesGroupedAndDilatedLayersWithoutWriting) {
  CoptWorkspace w("copt", 2);
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.f32({1, 8, 6, 6}, kNCHW, std::vector<float>(288, 1.0f));
  _vtensor_* out = ts.f32_output({1, 8, 6, 6}, kNCHW);
  _vtensor_* grouped = ts.f32({8, 4, 3, 3}, kNCHW, std::vector<float>(288, 1.0f));
  _vtensor_* dw = ts.f32({8, 1, 3, 3}, kNCHW, std::vector<float>(72, 1.0f));
  const opp_conv two_groups{8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 1, 0, -1.0f};
  const opp_conv dilated{8, 3, 3, 2, 2, 2, 2, 1, 1, 2, 2, 8, 0, 1, 0, -1.0f};
  LogCapture log;
  // Both refusals share one output, so a single untouched check covers them.
  EXPECT_EQ(copt_ops_conv_nchw("", &w.ws, in, out, grouped, nullptr, &two_groups), ERR_COPT_PARAM);
  EXPECT_EQ(copt_ops_conv_nchw("", &w.ws, in, out, dw, nullptr, &dilated), ERR_COPT_PARAM);
  EXPECT_TRUE(untouched(out, kNCHW));
}

TEST(CoptSoftmax, NormalisesEachPixelOverItsChannels) {
  CoptWorkspace w("copt|COPT", 2);
  std::mt19937 rng(5);
  const shape4 s{2, 5, 3, 4};
  std::vector<float> x = random_f32(rng, s.count(), -20.0f, 20.0f);
  x[0] = 1000.0f;  // large values stay finite
  for (int layout : {kNCHW, kNHWC}) {
    TensorSet ts(&w.ws);
    _vtensor_* in = ts.f32(s, kNCHW, x);
    _vtensor_* out = ts.f32_output(s, layout);
    ASSERT_EQ((layout == kNCHW ? copt_ops_softmax_nchw : copt_ops_softmax_nhwc)("", &w.ws, in, out), 0);
    const std::vector<float> got = read_f32(out, kNCHW);
    std::vector<double> want(s.count());
    for (int n = 0; n < s.n; ++n)
      for (int p = 0; p < s.h * s.w; ++p) {
        // The reference subtracts each pixel's maximum before exp, which keeps 1000 from
        // overflowing. The index (n * C + c) * H * W + p walks channels in NCHW order.
        double m = -INFINITY, sum = 0.0;
        for (int c = 0; c < s.c; ++c) m = std::max(m, double(x[size_t((n * s.c + c) * s.h * s.w + p)]));
        for (int c = 0; c < s.c; ++c) sum += std::exp(x[size_t((n * s.c + c) * s.h * s.w + p)] - m);
        for (int c = 0; c < s.c; ++c) {
          const size_t i = size_t((n * s.c + c) * s.h * s.w + p);
          want[i] = std::exp(x[i] - m) / sum;
        }
      }
    EXPECT_TRUE(near_values(got, want, 1e-7, 1e-5));
  }
  // Equal channels give 1/C; a mismatched output is refused untouched.
  TensorSet ts(&w.ws);
  // Equal inputs give exp(0) / 4 for every channel, so exactly 0.25 is expected.
  _vtensor_* eq = ts.f32({1, 4, 1, 1}, kNCHW, {3, 3, 3, 3});
  _vtensor_* o = ts.f32_output({1, 4, 1, 1}, kNCHW);
  ASSERT_EQ(copt_ops_softmax_nhwc("", &w.ws, eq, o), 0);
  for (float v : read_f32(o, kNCHW)) EXPECT_EQ(v, 0.25f);
  // This output has two rows against the input's one, so it does not match and is refused.
  _vtensor_* wrong = ts.f32_output({1, 4, 2, 1}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_softmax_nhwc("", &w.ws, eq, wrong), ERR_COPT_PARAM);
  EXPECT_TRUE(untouched(wrong, kNHWC));
}

TEST(CoptInnerProduct, BothLayoutsWithAndWithoutBiasAndCachedTranspose) {
  CoptWorkspace w("copt|COPT", 2);
  std::mt19937 rng(7);
  const shape4 s{3, 4, 3, 5};
  // k = 4 * 3 * 5 = 60 features per image and m = 7 outputs, so out is (3, 7, 1, 1).
  const int k = 60, m = 7;
  const std::vector<float> x = random_f32(rng, s.count()), wt = random_f32(rng, size_t(k * m)),
                           b = random_f32(rng, size_t(m));
  for (int layout : {kNCHW, kNHWC}) {
    for (bool bias : {false, true}) {
      SCOPED_TRACE(std::string(layout == kNCHW ? "copt" : "COPT") + (bias ? " bias" : ""));
      TensorSet ts(&w.ws);
      // The input in the entry's order; NCHW weights are M rows of K, NHWC ones a K x M matrix.
      const std::vector<float> xin = permute(x, kNCHW, layout, s);
      _vtensor_* in = ts.f32(s, layout, xin);
      _vtensor_* out = ts.f32_output({3, m, 1, 1}, layout);
      std::vector<float> wl(wt.size());
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < m; ++j)
          wl[size_t(layout == kNCHW ? j * k + i : i * m + j)] = wt[size_t(j * k + i)];
      _vtensor_* weight = layout == kNCHW ? ts.f32({m, k, 1, 1}, kNCHW, wl) : ts.f32({1, 1, k, m}, kNHWC, wl);
      _vtensor_* tb = bias ? ts.f32({1, m, 1, 1}, kNCHW, b) : nullptr;
      auto ip = layout == kNCHW ? copt_ops_innerproduct_nchw : copt_ops_innerproduct_nhwc;
      ASSERT_EQ(ip("", &w.ws, in, out, weight, tb), 0);
      std::vector<double> want(size_t(3 * m));
      for (int n = 0; n < 3; ++n)
        for (int j = 0; j < m; ++j) {
          double sum = bias ? b[size_t(j)] : 0.0;
          // The reference multiplies xin, the permuted input, so each image is flattened in the
          // tensor's own layout order.
          for (int i = 0; i < k; ++i) sum += double(xin[size_t(n * k + i)]) * wt[size_t(j * k + i)];
          want[size_t(n * m + j)] = sum;
        }
      EXPECT_TRUE(near_values(read_f32(out, layout), want, 1e-5, 1e-5));
      if (layout == kNHWC) {
        // The transposition is made once; later changes of the weights are not seen.
        ASSERT_NE(weight->aux_f32, nullptr);
        std::fill(weight->host_f32, weight->host_f32 + k * m, 0.0f);
        ASSERT_EQ(ip("", &w.ws, in, out, weight, tb), 0);
        EXPECT_TRUE(near_values(read_f32(out, layout), want, 1e-5, 1e-5));
      }
    }
  }
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.f32(s, kNCHW, x);
  _vtensor_* out = ts.f32_output({3, m, 1, 1}, kNCHW);
  // The weights have K - 1 columns against 60 input features. Both entries must refuse them,
  // leaving out all NaN.
  _vtensor_* short_w = ts.f32({m, k - 1, 1, 1}, kNCHW, std::vector<float>(size_t(m * (k - 1)), 1.0f));
  LogCapture log;
  EXPECT_EQ(copt_ops_innerproduct_nchw("", &w.ws, in, out, short_w, nullptr), ERR_COPT_PARAM);
  EXPECT_EQ(copt_ops_innerproduct_nhwc("", &w.ws, in, out, short_w, nullptr), ERR_COPT_PARAM);
  EXPECT_TRUE(untouched(out, kNCHW));
}

TEST(CoptInterp, BothLayoutsMatchTheReferenceAndEachOther) {
  CoptWorkspace w("copt|COPT", 4);
  std::mt19937 rng(9);
  struct row {
    int in_h, in_w, out_h, out_w;
    bool align;
    int threads;
  };
  // The rows cover upscaling, downscaling, a 1 x 1 source, a 1 x 1 target, non-square and
  // single-column shapes, and thread counts from 1 to 7.
  const row table[] = {{4, 4, 8, 8, false, 3},    {4, 4, 7, 7, true, 4}, {8, 8, 3, 3, false, 2},
                       {1, 1, 5, 5, false, 1},    {5, 5, 1, 1, true, 4}, {32, 32, 128, 128, false, 4},
                       {128, 1, 64, 1, false, 3}, {3, 5, 2, 9, true, 7}, {6, 4, 2, 3, false, 5}};
  for (const row& r : table) {
    SCOPED_TRACE(std::to_string(r.in_h) + "x" + std::to_string(r.in_w) + " to " + std::to_string(r.out_h) +
                 "x" + std::to_string(r.out_w) + (r.align ? " aligned" : ""));
    w.ws.nthread = r.threads;
    const shape4 is{2, 5, r.in_h, r.in_w}, os{2, 5, r.out_h, r.out_w};
    const std::vector<float> x = random_f32(rng, is.count());
    const std::vector<double> want = bilinear_ref(x.data(), is, r.out_h, r.out_w, kNCHW, r.align);
    const opp_interp p{r.align ? 1 : 0};
    std::vector<float> results[2];
    for (int layout : {kNCHW, kNHWC}) {
      TensorSet ts(&w.ws);
      _vtensor_* in = ts.f32(is, kNCHW, x);
      _vtensor_* out = ts.f32_output(os, layout);
      ASSERT_EQ((layout == kNCHW ? copt_ops_interp_nchw : copt_ops_interp_nhwc)("", &w.ws, in, out, &p), 0);
      // Results are stored at layout - 1, which stays within the two slots only if the layout
      // constants are 1 and 2.
      results[layout - 1] = read_f32(out, kNCHW);
      EXPECT_TRUE(near_values(results[layout - 1], want, 1e-6, 1e-5));
    }
  }
  // The same size is a copy, quantisation included; a channel mismatch is refused.
  TensorSet ts(&w.ws);
  // An equal-size u8 input must come out as a byte-for-byte copy that also carries the scale 0.5
  // and zero point 3.
  _vtensor_* q = ts.u8({1, 3, 2, 2}, kNHWC, std::vector<uint8_t>(12, 9), quant{0.5f, 3});
  _vtensor_* out = ts.f32_output({1, 3, 2, 2}, kNHWC);
  const opp_interp p{0};
  ASSERT_EQ(copt_ops_interp_nhwc("", &w.ws, q, out, &p), 0);
  EXPECT_EQ(out->scale, 0.5f);
  EXPECT_EQ(out->zero_point, 3);
  EXPECT_EQ(read_u8(out, kNHWC), std::vector<uint8_t>(12, 9));
  _vtensor_* in = ts.f32({1, 3, 2, 2}, kNHWC, std::vector<float>(12, 1.0f));
  // Four channels against the input's three is refused, even though the spatial size differs as
  // well.
  _vtensor_* wrong = ts.f32_output({1, 4, 4, 4}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_interp_nhwc("", &w.ws, in, wrong, &p), ERR_COPT_PARAM);
  EXPECT_TRUE(untouched(wrong, kNHWC));
}

TEST(CoptData, PlanarMatchesDefinitionForEveryImage) {
  CoptWorkspace w("copt", 2);
  std::mt19937 rng(11);
  const shape4 s{2, 3, 5, 7};
  const std::vector<uint8_t> x = random_u8(rng, s.count());
  const std::vector<float> mean = {10.0f, 128.0f, 200.5f};
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.u8(s, kNCHW, x);
  _vtensor_* out = ts.f32_output(s, kNCHW);
  _vtensor_* m = ts.f32({1, 3, 1, 1}, kNCHW, mean);
  // Each value becomes (x - channel mean) * 0.0078125, which is 1/128.
  ASSERT_EQ(copt_ops_data_nchw("", &w.ws, in, out, m, 0.0078125f), 0);
  std::vector<double> want(s.count());
  // Each NCHW plane holds 5 * 7 = 35 pixels, so i / 35 counts planes and % 3 picks the channel.
  // For example, i = 120 is plane 3, which is channel 0 of image 1 with mean 10.
  for (size_t i = 0; i < want.size(); ++i) want[i] = (double(x[i]) - mean[(i / 35) % 3]) * 0.0078125;
  EXPECT_TRUE(near_values(read_f32(out, kNCHW), want, 1e-6, 1e-6));
}
