// The GPU's element-wise, combining, resampling and output operators on the
// device, against float references of their own definitions on fp16 data:
// activations, scale, batch norm, sums, concat, interpolation, pooling,
// softmax, the mask and input normalisation; their folding and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cl_device.h"
#include "cl_ops.h"
#include "cl_reference.h"
#include "cl_tensor.h"
#include "cl_test_util.h"
#include "half.h"
#include "log_capture.h"
#include "ref_pool.h"
#include "ref_resize.h"
#include "zest_log.h"

namespace {

using cltest::Image;

// Dimensions of one image: channel count, height and width. Every tensor the helpers below build
// from a Shape has a batch of 1.
struct Shape {
  int c, h, w;
};
// Channel counts with and without padding lanes, odd sizes.
const Shape kShapes[] = {{1, 3, 5}, {3, 4, 7}, {4, 2, 3}, {5, 4, 4}, {8, 3, 2}, {16, 5, 3}};

// Fills *v with c*h*w random halves in [lo, hi] for the seed and uploads them in NHWC order, so
// v[p * c + k] is channel k of pixel p. The caller keeps *v as the host reference for the device
// result. The count is cast to size_t before multiplying, so the product is formed in size_t.
std::unique_ptr<_vtensor_> input(_workspace_* ws, const Shape& s, uint32_t seed, std::vector<float>* v,
                                 float lo = -2, float hi = 2) {
  *v = cltest::random_halves(static_cast<size_t>(s.c) * s.h * s.w, seed, lo, hi);
  auto t = cltest::make_tensor(ws, 1, s.c, s.h, s.w, "in");
  cltest::upload_nhwc(t.get(), *v);
  return t;
}

// Builds a 1 x n x 1 x 1 tensor of per-channel parameters, one value per channel, set as host NCHW
// data with set_host_nchw rather than upload_nhwc.
std::unique_ptr<_vtensor_> params(_workspace_* ws, const std::vector<float>& v) {
  auto t = cltest::make_tensor(ws, 1, static_cast<int>(v.size()), 1, 1, "param");
  cltest::set_host_nchw(t.get(), v);
  return t;
}

// Padding lanes stay zero through an operator (the next convolution
// multiplies them by zero weights).
void expect_zero_padding(_vtensor_* t) {
  // A channel count that is a multiple of 4 fills every lane of its texels, so there is no padding
  // to check.
  if (t->c % 4 == 0) return;
  const auto texels = cltest::read_texels(t);
  // Rounds the count up to whole texels of 4 lanes: c = 5 gives 8 and c = 1 gives 4, so lanes 5..7
  // or 1..3 of each pixel must read 0.
  const int c4 = (t->c + 3) / 4 * 4;
  // texels.size() / c4 is the pixel count. ASSERT_EQ leaves this void helper at the first nonzero
  // lane.
  for (size_t p = 0; p < texels.size() / c4; ++p) {
    for (int k = t->c; k < c4; ++k) ASSERT_EQ(texels[p * c4 + k], 0.0f) << "pixel " << p << " lane " << k;
  }
}

std::string label(const char* op, int i) { return std::string(op) + "/" + std::to_string(i); }

// Runs reluma at three maxima, then prelu, scale and batch norm, over one input per shape. One
// output tensor is reused by all of them, and each result is checked before the next call
// overwrites it.
TEST(ClOps, ActivationsScaleAndBatchNormPerChannel) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  int i = 0;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.c << "x" << s.h << "x" << s.w);
    std::vector<float> x;
    // i grows by six per shape, so seed 10 + i gives each shape a fresh input.
    auto in = input(ws, s, 10 + i, &x);
    // ix holds the same values as doubles, so the references are computed in double precision from
    // the exact fp16 inputs.
    const Image ix(s.c, s.h, s.w, x);
    auto out = cltest::make_tensor(ws, 1, s.c, s.h, s.w, "out");
    // relu and reluma are exact on fp16 values; a maximum of 0 does not clip.
    for (float max : {-1.0f, 0.0f, 0.75f}) {
      ++i;
      // record_and_replay records the layer and runs it, returning the operator's status; 0 is
      // success.
      ASSERT_EQ(
          cltest::record_and_replay(
              ws,
              [&] { return cl_ops_reluma_gpu_fp16(label("relu", i).c_str(), ws, in.get(), out.get(), max); }),
          0);
      Image want = ix;
      for (double& v : want.v) v = cltest::activation(v, max);
      cltest::expect_exact(cltest::read_image(out.get()), want);
      // The fuse state is compared as a plain number; reluma, scale and batch norm each expect
      // their own value.
      EXPECT_EQ(out->fuse_state, 6);
      expect_zero_padding(out.get());
    }
    // prelu: max(x, 0) + slope * min(x, 0) with a float slope.
    const auto slope = cltest::random_halves(s.c, 20 + i, -0.5f, 0.5f);
    auto tslope = params(ws, slope);
    ++i;
    ASSERT_EQ(cltest::record_and_replay(ws,
                                        [&] {
                                          return cl_ops_prelu_gpu_fp16(label("prelu", i).c_str(), ws,
                                                                       in.get(), out.get(), tslope.get());
                                        }),
              0);
    Image want = ix;
    for (size_t k = 0; k < want.v.size(); ++k) {
      const double v = want.v[k];
      // In NHWC order k % s.c is the channel: with c = 3, k = 7 is pixel 2, channel 1. That
      // channel's slope applies only to the negative part.
      want.v[k] = std::max(v, 0.0) + slope[k % s.c] * std::min(v, 0.0);
    }
    // The product with a slope is rounded to fp16 on the device, so the check is a tolerance
    // check, not an exact one.
    cltest::expect_close(cltest::read_image(out.get()), want);
    expect_zero_padding(out.get());
    // scale: weight * x + bias, on an input that is no convolution output.
    const auto weight = cltest::random_halves(s.c, 30 + i, -2, 2);
    const auto bias = cltest::random_halves(s.c, 40 + i, -1, 1);
    auto tw = params(ws, weight), tb = params(ws, bias);
    ++i;
    ASSERT_EQ(cltest::record_and_replay(ws,
                                        [&] {
                                          return cl_ops_scale_gpu_fp16(label("scale", i).c_str(), ws,
                                                                       in.get(), out.get(), tw.get(),
                                                                       tb.get());
                                        }),
              0);
    EXPECT_EQ(out->fuse_state, 3);
    // The reference reads ix rather than want, because want holds the prelu output.
    for (size_t k = 0; k < want.v.size(); ++k) want.v[k] = weight[k % s.c] * ix.v[k] + bias[k % s.c];
    cltest::expect_close(cltest::read_image(out.get()), want);
    expect_zero_padding(out.get());
    // batch norm: (x - mean) / divisor with the divisor as given.
    const auto mean = cltest::random_halves(s.c, 50 + i, -1, 1);
    // Divisors lie in [0.25, 4], well away from zero, so 1 / divisor stays at most 4 and the
    // reference stays finite.
    const auto divisor = cltest::random_halves(s.c, 60 + i, 0.25f, 4);
    auto tm = params(ws, mean), td = params(ws, divisor);
    ++i;
    ASSERT_EQ(cltest::record_and_replay(ws,
                                        [&] {
                                          return cl_ops_batchnorm_gpu_fp16(label("bn", i).c_str(), ws,
                                                                           in.get(), out.get(), tm.get(),
                                                                           td.get());
                                        }),
              0);
    EXPECT_EQ(out->fuse_state, 5);
    for (size_t k = 0; k < want.v.size(); ++k)
      want.v[k] = (ix.v[k] - mean[k % s.c]) * (1.0 / divisor[k % s.c]);
    cltest::expect_close(cltest::read_image(out.get()), want);
    expect_zero_padding(out.get());
  }
}

// Each case is first recorded and replayed on the uploaded input. It is then recorded in per-op
// mode, its host input is negated, and it is run per op. The per-op output must match a reference
// built from the negated values and must differ from the replay, which shows the new host values
// reached the kernel.
TEST(ClOps, PerOpModeUploadsHostInputsAndMatchesTheReplay) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  const Shape s = {5, 3, 4};
  std::vector<float> x;
  auto in = input(ws, s, 70, &x);
  const auto slope = cltest::random_halves(s.c, 71);
  auto tslope = params(ws, slope);
  auto out = cltest::make_tensor(ws, 1, s.c, s.h, s.w, "out");
  // A one-element output list, for cases with a single output.
  std::vector<_vtensor_*> single = {out.get()};
  // Split of 12 channels into blocks of 4 and 8.
  const Shape whole = {12, 3, 4};
  std::vector<float> y;
  auto split_in = input(ws, whole, 72, &y);
  // lo receives channels 0..3 of the 12-channel input and hi receives channels 4..11.
  auto lo = cltest::make_tensor(ws, 1, 4, whole.h, whole.w, "lo");
  auto hi = cltest::make_tensor(ws, 1, 8, whole.h, whole.w, "hi");
  std::vector<_vtensor_*> parts = {lo.get(), hi.get()};
  using Outputs = std::vector<std::vector<float>>;
  // values points at the host vector that the case negates, so want() is computed from the same
  // numbers the per-op run was given.
  struct Case {
    const char* what;
    _vtensor_* in;
    std::vector<float>* values;
    std::vector<_vtensor_*> outs;
    std::function<int()> call;
    std::function<Outputs(const std::vector<float>&)> want;  // from the input's values
    float rel;                                               // tolerance relative to a value
  } cases[] = {
      {"prelu", in.get(), &x, single,
       [&] { return cl_ops_prelu_gpu_fp16("perop/prelu", ws, in.get(), out.get(), tslope.get()); },
       [&](const std::vector<float>& v) {
         Outputs w(1);
         for (size_t k = 0; k < v.size(); ++k)
           w[0].push_back(std::max(v[k], 0.0f) + slope[k % s.c] * std::min(v[k], 0.0f));
         return w;
       },
       1.0f / 512},
      {"split", split_in.get(), &y, parts,
       [&] { return cl_ops_tf_split_gpu_fp16("perop/split", ws, split_in.get(), parts, 1); },
       [&](const std::vector<float>& v) {
         Outputs w(2);
         // k % 12 is the channel: channels 0..3 go to output 0 and the rest to output 1, and each
         // output keeps pixel order. For example, k = 13 is pixel 1, channel 1, and goes to lo.
         for (size_t k = 0; k < v.size(); ++k) w[k % whole.c < 4 ? 0 : 1].push_back(v[k]);
         return w;
       },
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The replayed outputs come from the original values, before the negation below.
    ASSERT_EQ(cltest::record_and_replay(ws, c.call), 0);
    Outputs replayed;
    for (_vtensor_* t : c.outs) replayed.push_back(cltest::read_image(t));
    // New host values of the input (a CPU layer wrote them): per-op mode sends
    // them up before its kernel.
    ASSERT_EQ(cltest::record_per_op(ws, c.call), 0);
    // Negation changes every nonzero value, which is why EXPECT_NE below can tell the two runs
    // apart.
    for (float& v : *c.values) v = -v;
    cltest::set_host_nhwc(c.in, *c.values);
    ASSERT_EQ(cltest::run_per_op(ws, c.call), 0);
    const Outputs want = c.want(*c.values);
    for (size_t o = 0; o < c.outs.size(); ++o) {
      SCOPED_TRACE(testing::Message() << "output " << o);
      const auto per_op = cltest::read_image(c.outs[o]);
      ASSERT_EQ(per_op.size(), want[o].size());
      for (size_t k = 0; k < per_op.size(); ++k)
        ASSERT_NEAR(per_op[k], want[o][k], std::fabs(want[o][k]) * c.rel + 1e-7) << k;
      EXPECT_NE(per_op, replayed[o]);
      // The outputs must still be fp16 images after the per-op run.
      EXPECT_EQ(c.outs[o]->kind, KIND_CL_IMAGE_F16);
    }
  }
}

// Sums 2 to 4 inputs, optionally followed by an activation that must fold into the sum kernel
// rather than record a second kernel. The second half checks that concat interleaves whole channel
// blocks exactly.
TEST(ClOps, SumsFoldTheirActivationAndConcatJoinsChannels) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  nnnOCLMgr_t* mgr = cltest::gpu_mgr();
  int i = 0;
  for (const Shape& s : {Shape{5, 3, 4}, Shape{8, 2, 3}}) {
    for (int n = 2; n <= 4; ++n) {
      for (int fold = 0; fold < 3; ++fold) {  // none, in place relu6, relu into a tensor
        SCOPED_TRACE(testing::Message() << s.c << " channels, " << n << " inputs, fold " << fold);
        std::vector<std::unique_ptr<_vtensor_>> owned;
        std::vector<_vtensor_*> ins;
        // The sum is built in double by adding each input's host values as it is made.
        Image sum(s.c, s.h, s.w);
        for (int k = 0; k < n; ++k) {
          std::vector<float> x;
          // The seed 100 + 10 * i + k differs for each input of a layer while k stays below 10.
          owned.push_back(input(ws, s, 100 + 10 * i + k, &x));
          ins.push_back(owned.back().get());
          for (size_t e = 0; e < x.size(); ++e) sum.v[e] += x[e];
        }
        auto out = cltest::make_tensor(ws, 1, s.c, s.h, s.w, "sum");
        auto relu_out = cltest::make_tensor(ws, 1, s.c, s.h, s.w, "relu");
        ++i;
        const std::string name = label("esum", i);
        // fold 1 applies reluma in place on out; fold 2 applies relu from out into relu_out. Both
        // activation layers are named after the sum with an "r" suffix.
        auto call = [&] {
          int r = cl_ops_esum_gpu_fp16(name.c_str(), ws, ins, out.get());
          if (r == 0 && fold == 1)
            r = cl_ops_reluma_gpu_fp16((name + "r").c_str(), ws, out.get(), out.get(), 0.5f);
          if (r == 0 && fold == 2)
            r = cl_ops_relu_gpu_fp16((name + "r").c_str(), ws, out.get(), relu_out.get());
          return r;
        };
        ASSERT_EQ(cltest::record_and_replay(ws, call), 0);
        // Exactly one recorded kernel after the activation call means the activation added no
        // kernel of its own.
        ASSERT_EQ(mgr->runList.size(), 1u);  // the activation folded
        EXPECT_EQ(out->fuse_state, 12);
        Image want = sum;
        // With an in-place fold, out holds the activated sum.
        if (fold == 1) {
          for (double& v : want.v) v = cltest::activation(v, 0.5);
          cltest::expect_close(cltest::read_image(out.get()), want);
        } else {
          // Without a fold, or with relu into another tensor, out still holds the raw sum. The
          // relu result appears only in relu_out.
          cltest::expect_close(cltest::read_image(out.get()), want);
          if (fold == 2) {
            for (double& v : want.v) v = cltest::activation(v, -1);
            cltest::expect_close(cltest::read_image(relu_out.get()), want);
          }
        }
        expect_zero_padding(out.get());
      }
    }
  }
  // Concat of 2 to 4 inputs of 4 or 8 channels: an exact copy.
  for (int ch : {4, 8}) {
    for (int n = 2; n <= 4; ++n) {
      SCOPED_TRACE(testing::Message() << n << " x " << ch << " channels");
      const Shape s = {ch, 3, 5};
      std::vector<std::unique_ptr<_vtensor_>> owned;
      std::vector<_vtensor_*> ins;
      std::vector<std::vector<float>> xs(n);
      for (int k = 0; k < n; ++k) {
        owned.push_back(input(ws, s, 200 + 10 * n + k + ch, &xs[k]));
        ins.push_back(owned.back().get());
      }
      auto out = cltest::make_tensor(ws, 1, n * ch, 3, 5, "concat");
      ++i;
      const std::string name = label("concat", i);
      auto call = [&] { return cl_ops_concat_gpu_fp16(name.c_str(), ws, ins, out.get()); };
      ASSERT_EQ(cltest::record_and_replay(ws, call), 0);
      // A later preparation keeps the layer's kernel.
      const cl_kernel kernel = mgr->kernels.at(name).kernel;
      ASSERT_EQ(cltest::record_and_replay(ws, call), 0);
      EXPECT_EQ(mgr->kernels.at(name).kernel, kernel);
      Image want(n * ch, 3, 5);
      // 15 is the 3 x 5 pixel count.
      for (int p = 0; p < 15; ++p) {
        for (int k = 0; k < n; ++k) {
          for (int c = 0; c < ch; ++c)
            want.v[static_cast<size_t>(p) * n * ch + k * ch + c] = xs[k][p * ch + c];
        }
      }
      // Concat only moves fp16 values, so the result must match exactly.
      cltest::expect_exact(cltest::read_image(out.get()), want);
    }
  }
}

// Resizes four shapes, covering upscaling, downscaling, a width squeezed to 1 and an exact
// doubling, each with align off and on. The device result is checked against the double-precision
// bilinear reference.
TEST(ClOps, InterpolationFollowsBothCornerRules) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  struct Case {
    Shape in;
    int oh, ow;
  } cases[] = {{{5, 8, 6}, 16, 12}, {{3, 9, 9}, 4, 5}, {{8, 4, 4}, 7, 1}, {{1, 64, 64}, 128, 128}};
  int i = 0;
  for (const Case& c : cases) {
    for (int align : {0, 1}) {
      SCOPED_TRACE(testing::Message()
                   << c.in.h << "x" << c.in.w << " -> " << c.oh << "x" << c.ow << ", align " << align);
      std::vector<float> x;
      auto in = input(ws, c.in, 300 + i, &x);
      auto out = cltest::make_tensor(ws, 1, c.in.c, c.oh, c.ow, "resized");
      // The only value given to opp_interp is the align flag, taken from the loop.
      const opp_interp p = {align};
      ++i;
      ASSERT_EQ(cltest::record_and_replay(ws,
                                          [&] {
                                            return cl_ops_interp_gpu_fp16(label("interp", i).c_str(), ws,
                                                                          in.get(), out.get(), &p);
                                          }),
                0);
      const testsupport::shape4 shape = {1, c.in.c, c.in.h, c.in.w};
      const Image want(
          c.in.c, c.oh, c.ow,
          testsupport::bilinear_ref(x.data(), shape, c.oh, c.ow, testsupport::kNHWC, align != 0));
      const auto got = cltest::read_image(out.get());
      // The device steps in single precision, the reference in double: the
      // sample position may differ by float noise, times a slope up to 4.
      Image mag(want.c, want.h, want.w);
      for (double& m : mag.v) m = 4.0;
      cltest::expect_close(got, want, &mag, 1e-5);
      // Only the 64 x 64 to 128 x 128 case gets the extra spot checks below.
      if (c.oh == 128) {
        // 64 -> 128: pixel (1, 1) averages four inputs without align; the
        // last pixel of a row is the last input pixel with align.
        const Image ix(1, 64, 64, x);
        if (align == 0) {
          // With one channel and width 128, got[129] is row 1, column 1: 1 * 128 + 1.
          EXPECT_NEAR(got[129], (ix.at(0, 0, 0) + ix.at(0, 1, 0) + ix.at(1, 0, 0) + ix.at(1, 1, 0)) / 4,
                      2e-3);
        } else {
          // got[127] is the last pixel of output row 0 and x[63] is the last pixel of input row 0.
          // With align they must be equal exactly, with no interpolation.
          EXPECT_EQ(got[127], x[63]);
        }
      }
    }
  }
}

// The GPU's pooling: the window clipped to the input; the maximum starts at
// the lowest float and an untouched lane becomes 0; the average divides by
// the full window.
Image pool_reference(const std::vector<float>& x, const Shape& in, int oh, int ow, const opp_pooling& p,
                     bool max) {
  const pool_geometry g =
      pool_geometry_of(p, _vtensor_(nullptr, 1, in.c, in.h, in.w), _vtensor_(nullptr, 1, in.c, oh, ow));
  if (!max) {
    return Image(
        in.c, oh, ow,
        testsupport::avg_pool_ref(g, testsupport::kNHWC, x.data(), testsupport::avg_divisor::full_window));
  }
  // This is the most negative finite float, used as the starting value for the maximum.
  const double lowest = -3.4028235e38;
  std::vector<double> v = testsupport::max_pool_ref(g, testsupport::kNHWC, x.data(), lowest).value;
  // Only a window that saw no input element keeps the starting value, so real inputs such as
  // -60000 pass through unchanged.
  for (double& e : v) e = e == lowest ? 0.0 : e;
  return Image(in.c, oh, ow, std::move(v));
}

// A square k x k window with the same stride in both directions and the same padding on all four
// sides. The remaining fields are zero-initialised.
opp_pooling pooling(int k, int s, int pad) {
  opp_pooling p = {};
  p.kernel_h = p.kernel_w = k;
  p.stride_h = p.stride_w = s;
  p.pad_top = p.pad_left = p.pad_bottom = p.pad_right = pad;
  return p;
}

TEST(ClOps, PoolingClipsTheWindowToTheInput) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  struct Case {
    Shape in;
    opp_pooling p;
  } cases[] = {
      {{6, 4, 4}, pooling(3, 2, 1)}, {{5, 6, 6}, pooling(2, 2, 0)},  {{4, 9, 7}, pooling(5, 1, 2)},
      {{3, 7, 5}, pooling(3, 3, 1)}, {{16, 3, 3}, pooling(3, 1, 1)},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The output size is rounded up. For 4 x 4 with k3 s2 p1: (4 + 2 - 3) / 2 = 1.5, which rounds
    // up to 2, so the output is 3. The 2.0 makes the division floating-point so the ceiling sees
    // the fraction.
    const int oh =
        static_cast<int>(std::ceil((c.in.h + 2.0 * c.p.pad_top - c.p.kernel_h) / c.p.stride_h)) + 1;
    const int ow =
        static_cast<int>(std::ceil((c.in.w + 2.0 * c.p.pad_left - c.p.kernel_w) / c.p.stride_w)) + 1;
    SCOPED_TRACE(testing::Message() << c.in.c << "x" << c.in.h << "x" << c.in.w << " k" << c.p.kernel_h
                                    << " s" << c.p.stride_h << " p" << c.p.pad_top << " -> " << oh << "x"
                                    << ow);
    std::vector<float> x;
    // Inputs near ±60000 approach the fp16 limit of 65504, which tests the range of the maximum
    // and of the average's sum.
    auto in = input(ws, c.in, 400 + i, &x, -60000, 60000);
    auto out = cltest::make_tensor(ws, 1, c.in.c, oh, ow, "pooled");
    auto indices = cltest::make_tensor(ws, 1, c.in.c, oh, ow, "indices");
    ++i;
    ASSERT_EQ(cltest::record_and_replay(ws,
                                        [&] {
                                          return cl_ops_maxpooling_gpu_fp16(label("maxpool", i).c_str(), ws,
                                                                            in.get(), out.get(),
                                                                            indices.get(), &c.p);
                                        }),
              0);
    // Max pooling only selects inputs, so its output must match exactly.
    cltest::expect_exact(cltest::read_image(out.get()), pool_reference(x, c.in, oh, ow, c.p, true));
    // The indices tensor must record the input's channel, height and width.
    EXPECT_EQ(indices->ref_c, c.in.c);
    EXPECT_EQ(indices->ref_h, c.in.h);
    EXPECT_EQ(indices->ref_w, c.in.w);
    auto avg = cltest::make_tensor(ws, 1, c.in.c, oh, ow, "avg");
    ASSERT_EQ(cltest::record_and_replay(ws,
                                        [&] {
                                          return cl_ops_avgpooling_gpu_fp16(label("avgpool", i).c_str(), ws,
                                                                            in.get(), avg.get(), &c.p);
                                        }),
              0);
    Image mag(c.in.c, oh, ow);
    // A magnitude of 60000, the input range, scales the average's tolerance.
    for (double& m : mag.v) m = 60000.0;
    cltest::expect_close(cltest::read_image(avg.get()), pool_reference(x, c.in, oh, ow, c.p, false), &mag,
                         1e-6);
  }
  // A window of -60000s pools to -60000; one wholly in the padding to 0.
  auto neg = cltest::make_tensor(ws, 1, 4, 2, 2, "neg");
  // 16 values fill 4 channels of 2 x 2.
  cltest::upload_nhwc(neg.get(), std::vector<float>(16, -60000.0f));
  auto one = cltest::make_tensor(ws, 1, 4, 1, 1, "one");
  const opp_pooling two = pooling(2, 2, 0);
  // The indices tensor is optional; null is accepted here.
  ASSERT_EQ(
      cltest::record_and_replay(
          ws,
          [&] { return cl_ops_maxpooling_gpu_fp16("maxpool/neg", ws, neg.get(), one.get(), nullptr, &two); }),
      0);
  // The only window covers all four pixels of each channel, and all of them are -60000.
  EXPECT_EQ(cltest::read_image(one.get()), std::vector<float>(4, -60000.0f));
  opp_pooling outside = pooling(1, 1, 0);
  // With a 1 x 1 window and padding 3 on the top and left, every window of the 2 x 2 output lies
  // in the padding.
  outside.pad_top = outside.pad_left = 3;  // the kernel takes the output size as given
  auto out3 = cltest::make_tensor(ws, 1, 4, 2, 2, "outside");
  ASSERT_EQ(cltest::record_and_replay(ws,
                                      [&] {
                                        return cl_ops_maxpooling_gpu_fp16("maxpool/outside", ws, neg.get(),
                                                                          out3.get(), nullptr, &outside);
                                      }),
            0);
  // 4 channels x 2 x 2 outputs, all from windows with no input, so every one is 0.
  EXPECT_EQ(cltest::read_image(out3.get()), std::vector<float>(16, 0.0f));
}

// Softmax must hand its input through unchanged. The mask operator turns two, three or four score
// channels per pixel into one byte per pixel in a u8 buffer, which is compared with a table of
// expected bytes.
TEST(ClOps, SoftmaxPassesScoresAndTheMaskPicksTheWinner) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  nnnOCLMgr_t* mgr = cltest::gpu_mgr();
  std::vector<float> x;
  auto in = input(ws, {5, 3, 4}, 500, &x);
  auto out = cltest::make_tensor(ws, 1, 5, 3, 4, "soft");
  ASSERT_EQ(cltest::record_and_replay(
                ws, [&] { return cl_ops_softmax_gpu_fp16("softmax/1", ws, in.get(), out.get()); }),
            0);
  // An exact equality: the softmax output is the input itself.
  EXPECT_EQ(cltest::read_image(out.get()), x);
  EXPECT_EQ(out->fuse_state, 10);

  // Scores (a, b, c) per pixel and the byte each gives.
  struct Pixel {
    float a, b, c;
    int three, two;  // mask_half, mask_half_2
  } pixels[] = {
      {2, 0, 0, 207, 96},     {0, 0, 0, 175, 255},       {0, 1, 0.5f, 0, 255}, {0, 0.5f, 1, 128, 255},
      {1, 0, 1, 175, 128},    {1, 0, 0, 191, 128},       {10, 0, 0, 255, 0},   {0, 10, 0, 0, 255},
      {3, 2.5f, 0, 183, 144}, {-1, -1, -0.5f, 128, 255},
  };
  // There are ten table rows; they repeat across the 300 pixels.
  const int n = static_cast<int>(sizeof pixels / sizeof pixels[0]);
  for (int channels : {3, 2, 4}) {
    SCOPED_TRACE(testing::Message() << channels << " score channels");
    // Every pixel of a 100-pixel row; three rows (local {100, 2, 1}: the
    // fourth row of the launch writes nothing).
    const int w = 100, h = 3;
    // Channels that are not filled stay 0: lane 3 in the four-channel run. c is not written in the
    // two-channel run.
    std::vector<float> scores(static_cast<size_t>(w) * h * channels, 0.0f);
    for (int p = 0; p < w * h; ++p) {
      // p % n cycles the ten table rows across the 300 pixels.
      const Pixel& px = pixels[p % n];
      scores[p * channels] = px.a;
      scores[p * channels + 1] = px.b;
      if (channels > 2) scores[p * channels + 2] = px.c;
    }
    auto sc = cltest::make_tensor(ws, 1, channels, h, w, "scores");
    cltest::upload_nhwc(sc.get(), scores);
    auto mask = cltest::make_tensor(ws, 1, 1, h, w, "mask");
    std::vector<_vtensor_*> ins = {sc.get()}, outs = {mask.get()};
    const std::string name = label("mask", channels);
    ASSERT_EQ(cltest::record_and_replay(
                  ws, [&] { return cl_ops_mask_gpu_fp16(name.c_str(), ws, ins, outs, nullptr); }),
              0);
    ASSERT_EQ(mgr->runList.size(), 1u);
    // The launch shape is checked only on devices whose group size allows 256, which holds the 100
    // x 2 local size.
    if (mgr->runList[0].maxGroupSize >= 256) {
      EXPECT_EQ(mgr->runList[0].localSize[0], 100u);
      EXPECT_EQ(mgr->runList[0].localSize[1], 2u);
      // The three rows are rounded up to a multiple of the local height 2, giving 4.
      EXPECT_EQ(mgr->runList[0].globalSize[1], 4u);
    }
    EXPECT_EQ(mask->fuse_state, 19);
    EXPECT_EQ(mask->kind, KIND_CL_BUFFER_U8);
    // One byte per pixel in NHWC order, read from the host view of the buffer.
    const uint8_t* bytes = mask->u8_data(LAYOUT_NHWC, false);
    ASSERT_NE(bytes, nullptr);
    for (int p = 0; p < w * h; ++p) {
      const Pixel& px = pixels[p % n];
      // Three channels use the three column; two and four channels both use the two column.
      ASSERT_EQ(bytes[p], channels == 3 ? px.three : px.two)
          << "pixel " << p << " scores " << px.a << ", " << px.b << ", " << px.c;
    }
  }
}

// Converts a u8 frame of 3, 4 or 1 channels to fp16 texels as (byte - mean[0]) * norm. Unused
// lanes are zero, and every channel uses the first mean.
TEST(ClOps, InputNormalisationTakesTheFirstMeanForEveryChannel) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  int i = 0;
  for (int c : {3, 4, 1}) {
    SCOPED_TRACE(testing::Message() << c << " channels");
    const int h = 5, w = 7;
    std::vector<uint8_t> frame(static_cast<size_t>(h) * w * c);
    // A fixed byte pattern, wrapped to 8 bits, so every run sees the same frame.
    for (size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<uint8_t>((k * 37 + 11) & 0xFF);
    auto in = cltest::make_tensor(ws, 1, c, h, w, "frame");
    in->bind_u8(frame.data(), 1, c, h, w);
    auto out = cltest::make_tensor(ws, 1, c, h, w, "normalised");
    auto mean = params(ws, {100.0f, 7.0f, 9.0f});  // only the first is used
    const float norm = 1.0f / 128;
    const std::string name = label("data", i++);
    auto call = [&] { return cl_ops_data_gpu_fp16(name.c_str(), ws, in.get(), out.get(), mean.get(), norm); };
    // Replay reads what the frame upload put in the input buffer.
    ASSERT_EQ(cltest::record_and_run_per_op(ws, [&] { return call(); }), 0);
    in->bind_u8(frame.data(), 1, c, h, w);
    ASSERT_NE(cl_upload_buffer_u8(in.get(), CL_MEM_READ_WRITE), nullptr);
    ASSERT_TRUE(cltest::gpu_mgr()->RunKernels());
    const auto texels = cltest::read_texels(out.get());
    // Each pixel takes 4 lanes even for 1 or 3 channels.
    ASSERT_EQ(texels.size(), static_cast<size_t>(h) * w * 4);
    for (int p = 0; p < h * w; ++p) {
      for (int k = 0; k < 4; ++k) {
        // The float result is rounded to half so the comparison can be exact. For example, byte
        // 228 gives (228 - 100) / 128 = 1.0. Lanes from c upwards must be 0.
        const float want = k < c ? cltest::f16((static_cast<float>(frame[p * c + k]) - 100.0f) * norm) : 0.0f;
        ASSERT_EQ(texels[p * 4 + k], want) << "pixel " << p << " lane " << k;
      }
    }
  }
}

// Every case must be refused with its listed status, and no kernel named "x" may be left in the
// manager's table.
TEST(ClOps, UnsupportedCountsAndShapesAreRefusedBeforeTheCallCounts) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  auto a = cltest::make_tensor(ws, 1, 4, 3, 3, "a");
  auto b = cltest::make_tensor(ws, 1, 4, 3, 3, "b");
  auto c5 = cltest::make_tensor(ws, 1, 5, 3, 3, "c5");
  auto c8 = cltest::make_tensor(ws, 1, 8, 3, 3, "c8");
  auto wide = cltest::make_tensor(ws, 1, 4, 3, 4, "wide");
  auto batch2 = cltest::make_tensor(ws, 2, 4, 3, 3, "batch2");
  auto mask = cltest::make_tensor(ws, 1, 1, 3, 3, "mask");
  auto two = cltest::make_tensor(ws, 1, 2, 3, 3, "two");
  auto one_mean = params(ws, {1.0f});
  auto short_param = params(ws, {1.0f, 2.0f});
  // Input lists for the counts and shapes under test: one, five, unequal channels, 5-channel
  // inputs, an equal pair, a pair of different widths, none, and a single mask.
  std::vector<_vtensor_*> one = {a.get()}, five = {a.get(), a.get(), a.get(), a.get(), a.get()},
                          mixed = {a.get(), c8.get()}, odd = {c5.get(), c5.get()}, pair = {a.get(), b.get()},
                          pair_wide = {a.get(), wide.get()}, none = {}, masks = {mask.get()};
  const opp_pooling big_window = pooling(3, 1, 0);  // 3 x 3 input pools to 1 x 1, not 3 x 3
  const opp_pooling zero_stride = pooling(2, 0, 0);
  // Each entry has a description, a call, and the status that expect_refused must see from it.
  const std::vector<cltest::RefusedCall> cases = {
      {"esum of one", [&] { return cl_ops_esum_gpu_fp16("x", ws, one, b.get()); }, ERR_CL_UNSUPPORTED},
      {"esum of five", [&] { return cl_ops_esum_gpu_fp16("x", ws, five, b.get()); }, ERR_CL_UNSUPPORTED},
      {"esum of other dims", [&] { return cl_ops_esum_gpu_fp16("x", ws, pair_wide, b.get()); }, ERR_CL_SHAPE},
      {"concat of one", [&] { return cl_ops_concat_gpu_fp16("x", ws, one, b.get()); }, ERR_CL_UNSUPPORTED},
      {"concat of five", [&] { return cl_ops_concat_gpu_fp16("x", ws, five, b.get()); }, ERR_CL_UNSUPPORTED},
      {"concat of unequal channels", [&] { return cl_ops_concat_gpu_fp16("x", ws, mixed, c8.get()); },
       ERR_CL_UNSUPPORTED},
      {"concat of 5-channel inputs", [&] { return cl_ops_concat_gpu_fp16("x", ws, odd, c8.get()); },
       ERR_CL_UNSUPPORTED},
      {"concat into too few channels", [&] { return cl_ops_concat_gpu_fp16("x", ws, pair, b.get()); },
       ERR_CL_SHAPE},
      {"relu of other dims", [&] { return cl_ops_relu_gpu_fp16("x", ws, a.get(), wide.get()); },
       ERR_CL_SHAPE},
      {"relu of a batch", [&] { return cl_ops_relu_gpu_fp16("x", ws, batch2.get(), batch2.get()); },
       ERR_CL_UNSUPPORTED},
      {"prelu slope too short",
       [&] { return cl_ops_prelu_gpu_fp16("x", ws, a.get(), b.get(), short_param.get()); }, ERR_CL_SHAPE},
      {"scale weight too short",
       [&] { return cl_ops_scale_gpu_fp16("x", ws, a.get(), b.get(), short_param.get(), one_mean.get()); },
       ERR_CL_SHAPE},
      {"batchnorm mean too short",
       [&] {
         // short_param has 2 values for a 4-channel input, so both the mean and the divisor are
         // too short.
         return cl_ops_batchnorm_gpu_fp16("x", ws, a.get(), b.get(), short_param.get(), short_param.get());
       },
       ERR_CL_SHAPE},
      {"maxpool of a batch",
       [&] { return cl_ops_maxpooling_gpu_fp16("x", ws, batch2.get(), b.get(), nullptr, &big_window); },
       ERR_CL_UNSUPPORTED},
      {"maxpool stride 0",
       [&] { return cl_ops_maxpooling_gpu_fp16("x", ws, a.get(), b.get(), nullptr, &zero_stride); },
       ERR_CL_UNSUPPORTED},
      {"avgpool output not the pooled size",
       [&] { return cl_ops_avgpooling_gpu_fp16("x", ws, a.get(), b.get(), &big_window); }, ERR_CL_SHAPE},
      {"interp of other channels",
       [&] {
         const opp_interp p = {0};
         return cl_ops_interp_gpu_fp16("x", ws, a.get(), c8.get(), &p);
       },
       ERR_CL_SHAPE},
      {"softmax of other dims", [&] { return cl_ops_softmax_gpu_fp16("x", ws, a.get(), c8.get()); },
       ERR_CL_SHAPE},
      {"mask of 5 channels",
       [&] {
         std::vector<_vtensor_*> in = {c5.get()};
         return cl_ops_mask_gpu_fp16("x", ws, in, masks, nullptr);
       },
       ERR_CL_UNSUPPORTED},
      {"mask of 1 channel",
       [&] {
         std::vector<_vtensor_*> in = {mask.get()};
         return cl_ops_mask_gpu_fp16("x", ws, in, masks, nullptr);
       },
       ERR_CL_UNSUPPORTED},
      {"mask of other size",
       [&] {
         std::vector<_vtensor_*> in = {wide.get()};
         return cl_ops_mask_gpu_fp16("x", ws, in, masks, nullptr);
       },
       ERR_CL_SHAPE},
      {"mask without output", [&] { return cl_ops_mask_gpu_fp16("x", ws, one, none, nullptr); },
       ERR_CL_UNSUPPORTED},
      {"data of 2 channels",
       [&] { return cl_ops_data_gpu_fp16("x", ws, two.get(), two.get(), one_mean.get(), 1.0f); },
       ERR_CL_UNSUPPORTED},
      {"data of 5 channels",
       [&] { return cl_ops_data_gpu_fp16("x", ws, c5.get(), c5.get(), one_mean.get(), 1.0f); },
       ERR_CL_UNSUPPORTED},
      {"data with an empty mean",
       [&] {
         // A batch-0 tensor stands for a mean with no values.
         auto empty = cltest::make_tensor(ws, 0, 1, 1, 1);
         return cl_ops_data_gpu_fp16("x", ws, a.get(), a.get(), empty.get(), 1.0f);
       },
       ERR_CL_UNSUPPORTED},
  };
  // Captures the log lines the refusals write, while the calls run.
  testsupport::LogCapture log;
  cltest::expect_refused(ws, cases);
  // "x" was the name of every refused layer.
  EXPECT_EQ(cltest::gpu_mgr()->kernels.count("x"), 0u);
}

// Pooling runs on single images only: a batch gets the layer's own line and
// the entry's "return error" line, in per-op mode as in set-up.
TEST(ClOps, PoolingOfABatchLogsBothErrorLines) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  auto batch2 = cltest::make_tensor(ws, 2, 4, 3, 3, "batch2");
  auto out = cltest::make_tensor(ws, 1, 4, 2, 2, "pooled");
  const opp_pooling p = pooling(2, 1, 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
    const char* line;
    const char* error;
  } cases[] = {
      {"maxpool", [&] { return cl_ops_maxpooling_gpu_fp16("mp2", ws, batch2.get(), out.get(), nullptr, &p); },
       ERR_CL_UNSUPPORTED, "mp2 only support ln == 1 recently = 2.", "return error 0xf0008004"},
      {"avgpool", [&] { return cl_ops_avgpooling_gpu_fp16("ap2", ws, batch2.get(), out.get(), &p); },
       ERR_CL_KERNEL, "ap2 only support ln == 1 recently. ", "return error 0xf0008012"},
  };
  for (const Case& c : cases) {
    for (bool setup : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (setup ? " set-up" : " per-op"));
      // prepare_run selects set-up or per-op mode for the call, with pass_index set to 1.
      ws->prepare_run = setup;
      ws->pass_index = 1;
      testsupport::LogCapture log;
      // Max pooling and average pooling return different statuses for the same batch.
      EXPECT_EQ(c.call(), c.want);
      EXPECT_EQ(log.count(c.line, 6), 1) << log.dump();
      EXPECT_EQ(log.count(c.error, 6), 1) << log.dump();
    }
  }
  // The shared GPU workspace is restored for the tests that follow.
  ws->prepare_run = false;
  ws->pass_index = 0;
}

// A program without the operators' kernels: every operator reports its
// layer instead of leaving it out of the run list.
TEST(ClOps, KernelCreationFailuresAreReportedAndRecordNothing) {
  CLTEST_REQUIRE_GPU();
  _workspace_ ws;
  {
    // The program source override lasts only for this block, which covers the build inside
    // impl_cl_image_fp16.
    const cltest::ProgramSourceOverride empty("__kernel void unrelated(__global float* p) { p[0] = 1.0f; }");
    impl_cl_image_fp16(&ws);
  }
  // The workspace still runs on the GPU even though the operators' kernels cannot be created.
  ASSERT_TRUE(ws.use_gpu);
  nnnOCLMgr_t* mgr = ws.runtime->ocl_mgr;
  auto a = cltest::make_tensor(&ws, 1, 4, 3, 3, "a");
  auto b = cltest::make_tensor(&ws, 1, 4, 3, 3, "b");
  auto p4 = params(&ws, {1, 1, 1, 1});
  std::vector<_vtensor_*> pair = {a.get(), a.get()};
  const opp_interp interp = {0};
  const opp_pooling pool = pooling(1, 1, 0);
  auto plane = cltest::make_tensor(&ws, 1, 1, 6, 6, "plane");  // 4 channels of 3 x 3 in 2 x 2 blocks
  // The spacedepth parameters are used as given.
  const opp_spacedepth bytes = {0, 1};
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"relu", [&] { return cl_ops_relu_gpu_fp16("relu", &ws, a.get(), b.get()); }},
      {"scale", [&] { return cl_ops_scale_gpu_fp16("scale", &ws, a.get(), b.get(), p4.get(), p4.get()); }},
      {"batchnorm",
       [&] { return cl_ops_batchnorm_gpu_fp16("bn", &ws, a.get(), b.get(), p4.get(), p4.get()); }},
      {"esum", [&] { return cl_ops_esum_gpu_fp16("esum", &ws, pair, b.get()); }},
      {"interp", [&] { return cl_ops_interp_gpu_fp16("interp", &ws, a.get(), b.get(), &interp); }},
      {"avgpool", [&] { return cl_ops_avgpooling_gpu_fp16("avgpool", &ws, a.get(), b.get(), &pool); }},
      {"softmax", [&] { return cl_ops_softmax_gpu_fp16("softmax", &ws, a.get(), b.get()); }},
      {"depth2space", [&] { return cl_ops_depth2space_gpu_fp16("d2s", &ws, a.get(), plane.get(), &bytes); }},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int prepare = 0; prepare < 2; ++prepare) {  // the later preparation tries again
      EXPECT_EQ(cltest::record_and_replay(&ws, c.call), ERR_CL_KERNEL);
      // A failed kernel creation must leave the run list empty.
      EXPECT_TRUE(mgr->runList.empty());
    }
  }
  // Some operators report the failure when setting kernel arguments; softmax reports it when
  // creating its kernel.
  EXPECT_TRUE(log.contains("kernel arguments set failed, ocl_status = -46.", 6));
  EXPECT_TRUE(log.contains("softmax create kernel failed, ocl_status = -46.", 6));
  EXPECT_TRUE(log.contains("[ERROR] d2s, kernel arguments set failed", 6));
  EXPECT_TRUE(log.contains("return error 0xf0008012", 6));
}

}  // namespace
