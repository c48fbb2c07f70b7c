// GPU convolution on the device against a double reference on fp16 data:
// every kernel row of the choice table, padding lanes, folded activations,
// batch norm and scale folded or run by themselves, the inner product, fp16
// weights that come packed, and the refused shapes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cl_ops.h"
#include "cl_reference.h"
#include "cl_test_util.h"
#include "cl_weights.h"
#include "geometry.h"
#include "half.h"
#include "log_capture.h"
#include "ref_conv.h"
#include "zest_log.h"

namespace {

using cltest::Image;

// Runs the fp16 OpenCL convolution operator and its neighbours (activations, batch norm, scale,
// inner product) on the device and compares every output with a double reference computed from the
// same fp16-rounded data. ConvLayer builds one layer's random tensors: the input is uploaded as an
// image and the weights and bias stay on the host for the operator to take. Each test drives its
// operator calls through cltest::record_and_replay or the per-op helpers, checks which kernels the
// shared manager's run list holds, then reads the output image back for cltest::expect_close. All
// tests share one process-wide workspace whose manager keeps every layer's record, so each call
// gets a layer name that no other test or loop pass reuses.
std::string kernel_name(cl_kernel k) {
  char name[128] = {0};
  clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name - 1, name, nullptr);
  return name;
}

// Function names of the shared manager's run list, in run-list order; after a record helper this
// is only what the last recording left, because each set-up pass empties the list first.
std::vector<std::string> run_list_kernels() {
  std::vector<std::string> names;
  for (const oclKernelInfo& r : cltest::gpu_mgr()->runList) names.push_back(kernel_name(r.kernel));
  return names;
}

// Zero-initialised, so num_output stays 0 and every field not set here is 0; ConvLayer fills
// num_output from its own output channel count.
opp_conv conv_param(int kh, int kw, int pt, int pl, int pb, int pr, int sh, int sw, int group) {
  opp_conv p = {};
  p.kernel_h = kh;
  p.kernel_w = kw;
  p.pad_top = pt;
  p.pad_left = pl;
  p.pad_bottom = pb;
  p.pad_right = pr;
  p.stride_h = sh;
  p.stride_w = sw;
  p.dilation_h = p.dilation_w = 1;
  p.group = group;
  return p;
}

// The record with group and dilations 0, which stand for 1.
opp_conv zeros_for_ones(opp_conv p) {
  // The first test runs a case built this way and expects the same kernel as the explicit-ones
  // case beside it.
  p.group = p.dilation_h = p.dilation_w = 0;
  return p;
}

// One convolution layer's tensors with fp16-representable data.
struct ConvLayer {
  // oh and ow are the output size derived in the constructor; p is a copy whose num_output the
  // constructor sets.
  int cin, cout, h, w, kh, kw, oh, ow;
  opp_conv p;
  bool depthwise;
  std::vector<float> x, wt, b;
  std::unique_ptr<_vtensor_> in, out, weight, bias;

  // The seeds seed, seed + 1 and seed + 2 give the input, weights and bias different sequences;
  // the bias tensor exists only when with_bias is set.
  ConvLayer(_workspace_* ws, int cin_, int cout_, int h_, int w_, const opp_conv& p_, bool with_bias,
            uint32_t seed)
      : cin(cin_),
        cout(cout_),
        h(h_),
        w(w_),
        kh(p_.kernel_h),
        kw(p_.kernel_w),
        p(p_),
        depthwise(conv_unit_if_zero(p_.group) != 1) {
    // Output size without dilation, rounded down: h 9, pads 1 + 1, kernel 3, stride 2 gives (9 + 2
    // - 3) / 2 + 1 = 5 rows.
    oh = (h + p.pad_top + p.pad_bottom - kh) / p.stride_h + 1;
    ow = (w + p.pad_left + p.pad_right - kw) / p.stride_w + 1;
    p.num_output = cout;
    x = cltest::random_halves(static_cast<size_t>(cin) * h * w, seed, -1, 1);
    // A depthwise layer has one input channel per output channel, so its weights are cout x 1 x kh
    // x kw.
    wt = cltest::random_halves(static_cast<size_t>(cout) * (depthwise ? 1 : cin) * kh * kw, seed + 1, -0.5f,
                               0.5f);
    in = cltest::make_tensor(ws, 1, cin, h, w, "x");
    out = cltest::make_tensor(ws, 1, cout, oh, ow, "y");
    weight = cltest::make_tensor(ws, cout, depthwise ? 1 : cin, kh, kw, "weight");
    // Only the input goes to the device here; the weights stay as host NCHW floats, and the first
    // test checks that the operator leaves them as an fp16 image.
    cltest::upload_nhwc(in.get(), x);
    cltest::set_host_nchw(weight.get(), wt);
    if (with_bias) {
      b = cltest::random_halves(static_cast<size_t>(cout), seed + 2, -1, 1);
      bias = cltest::make_tensor(ws, 1, cout, 1, 1, "bias");
      cltest::set_host_nchw(bias.get(), b);
    }
  }
  // Without a bias the workspace's dummy_tensor is passed in the bias position.
  _vtensor_* bias_or_dummy(_workspace_* ws) { return bias ? bias.get() : ws->dummy_tensor; }
  // The geometry comes from the record and both tensors; conv_ref reads the NHWC input and NCHW
  // weights and also returns, per output element, the summed magnitude of its terms, which becomes
  // sumabs to scale the accumulation allowance of expect_close.
  Image reference(Image* sumabs) const {
    const conv_geometry g = conv_geometry_of(p, *in, *out);
    std::vector<double> magnitude;
    std::vector<double> out =
        testsupport::conv_ref(g, testsupport::kNHWC, x.data(), wt.data(), testsupport::kNCHW,
                              bias ? b.data() : nullptr, &magnitude);
    *sumabs = Image(cout, oh, ow, std::move(magnitude));
    return Image(cout, oh, ow, std::move(out));
  }
};

// Each case names the one kernel the run list must hold after replay, so a change in the kernel
// choice fails here even when the values still match.
TEST(ClConv, EveryKernelRowMatchesTheReference) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  struct Case {
    int cin, cout, h, w;
    opp_conv p;
    bool bias;
    const char* kernel;
  } cases[] = {
      {3, 8, 9, 11, conv_param(3, 3, 1, 1, 1, 1, 2, 2, 1), true, "gemm_group_rgb_half"},
      {3, 5, 7, 13, conv_param(5, 5, 2, 2, 2, 2, 1, 1, 1), true, "gemm_group_rgb_half"},
      {8, 16, 8, 9, conv_param(3, 3, 1, 1, 1, 1, 1, 1, 1), true,
       "gemm_bias_group_compact_half_3x3_stride1x1_padding_same"},
      // Bottom and right pads 0 still take the special kernel (top, left looked at).
      {5, 6, 6, 7, conv_param(3, 3, 1, 1, 0, 0, 1, 1, 1), true,
       "gemm_bias_group_compact_half_3x3_stride1x1_padding_same"},
      {16, 4, 10, 5, conv_param(5, 1, 2, 0, 2, 0, 1, 1, 1), true,
       "gemm_bias_group_compact_half_5x1_stride1x1_padding_same"},
      {4, 8, 5, 10, conv_param(1, 5, 0, 2, 0, 2, 1, 1, 1), false,
       "gemm_bias_group_compact_half_1x5_stride1x1_padding_same"},
      {16, 12, 6, 6, conv_param(1, 1, 0, 0, 0, 0, 1, 1, 1), true,
       "gemm_bias_group_compact_half_1x1_stride1x1_padding_same"},
      {8, 16, 8, 9, zeros_for_ones(conv_param(3, 3, 1, 1, 1, 1, 1, 1, 1)), true,
       "gemm_bias_group_compact_half_3x3_stride1x1_padding_same"},
      {1, 4, 9, 9, conv_param(3, 3, 1, 1, 1, 1, 2, 2, 1), true, "gemm_bias_group_compact_half"},
      {8, 3, 7, 6, conv_param(2, 3, 1, 0, 0, 0, 1, 2, 1), false, "gemm_bias_group_compact_half"},
      {8, 8, 9, 7, conv_param(3, 3, 1, 1, 1, 1, 1, 1, 8), true, "depthwise_conv_compact_half"},
      {5, 5, 8, 9, conv_param(3, 3, 1, 1, 1, 1, 2, 2, 5), true, "depthwise_conv_compact_half"},
      {16, 16, 6, 5, conv_param(5, 5, 2, 2, 2, 2, 1, 1, 16), false, "depthwise_conv_compact_half"},
      // Three channels with three groups are depthwise: the rgb kernel serves group 1 only.
      {3, 3, 5, 6, conv_param(3, 3, 1, 1, 1, 1, 1, 1, 3), true, "depthwise_conv_compact_half"},
  };
  // The index gives each case its own seeds (100 + index) and a layer name that is unique within
  // the program.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << index << ": " << c.cin << " -> " << c.cout << ", "
                                    << c.p.kernel_h << "x" << c.p.kernel_w << ", stride " << c.p.stride_h
                                    << "x" << c.p.stride_w << ", group " << c.p.group);
    ConvLayer l(ws, c.cin, c.cout, c.h, c.w, c.p, c.bias, 100 + index);
    const std::string name = "conv/" + std::to_string(index++);
    // The same lambda serves both the replay and the per-op runs, so both use one layer record and
    // one set of tensors.
    auto call = [&] {
      return cl_ops_conv_gpu_fp16(name.c_str(), ws, l.in.get(), l.out.get(), l.weight.get(),
                                  l.bias_or_dummy(ws), &l.p);
    };
    ASSERT_EQ(cltest::record_and_replay(ws, call), 0);
    EXPECT_EQ(run_list_kernels(), std::vector<std::string>{c.kernel});
    // The fuse_state and kind values checked here are the ones a lone convolution leaves after
    // replay.
    EXPECT_EQ(l.out->fuse_state, 2);
    EXPECT_EQ(l.weight->kind, KIND_CL_IMAGE_F16);
    Image sumabs;
    const Image want = l.reference(&sumabs);
    cltest::expect_close(cltest::read_image(l.out.get()), want, &sumabs);
    // Every padding lane of the output's last texel is finite (bias of the last channel).
    const auto texels = cltest::read_texels(l.out.get());
    // The padding lanes of the last texel are checked too: read_image drops them, and they must
    // hold no NaN or infinity.
    for (float v : texels) ASSERT_TRUE(std::isfinite(v));

    // Per-op mode enqueues the layer's own record: the same values.
    l.out->kind = 0;
    ASSERT_EQ(cltest::record_and_run_per_op(ws, call), 0);
    EXPECT_EQ(l.out->kind, KIND_CL_IMAGE_F16);
    cltest::expect_close(cltest::read_image(l.out.get()), want, &sumabs);
  }
}

// Both modes run two chains: a clip activation in place on the convolution output, and a plain
// relu into a separate tensor.
TEST(ClConv, FoldedActivationsGiveTheUnfoldedResult) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  nnnOCLMgr_t* mgr = cltest::gpu_mgr();
  const opp_conv p = conv_param(3, 3, 1, 1, 1, 1, 1, 1, 1);
  for (bool replay : {true, false}) {
    SCOPED_TRACE(replay ? "replay" : "per-op");
    // The tag keeps the layer names of the replay and per-op passes apart, since the manager keeps
    // every name's record.
    const std::string tag = replay ? "r" : "p";
    // In place: reluma(6) on the convolution's output.
    ConvLayer a(ws, 8, 8, 6, 7, p, true, 300);
    auto in_place = [&] {
      int r = cl_ops_conv_gpu_fp16(("fold/conv_a" + tag).c_str(), ws, a.in.get(), a.out.get(), a.weight.get(),
                                   a.bias.get(), &a.p);
      if (r == 0)
        r = cl_ops_reluma_gpu_fp16(("fold/relu6_a" + tag).c_str(), ws, a.out.get(), a.out.get(), 0.25f);
      return r;
    };
    // Not in place: relu into its own tensor; the convolution writes both.
    ConvLayer b(ws, 4, 12, 5, 9, p, true, 310);
    auto relu_out = cltest::make_tensor(ws, 1, 12, b.oh, b.ow, "relu_out");
    auto linked = [&] {
      int r = cl_ops_conv_gpu_fp16(("fold/conv_b" + tag).c_str(), ws, b.in.get(), b.out.get(), b.weight.get(),
                                   b.bias.get(), &b.p);
      if (r == 0) r = cl_ops_relu_gpu_fp16(("fold/relu_b" + tag).c_str(), ws, b.out.get(), relu_out.get());
      return r;
    };
    // Each chain is recorded by itself, and each recording empties the run list, so the size check
    // counts one chain only.
    for (int which = 0; which < 2; ++which) {
      // The two lambdas have different types, so the conditional needs an explicit std::function
      // on one side.
      const std::function<int()> call = which == 0 ? std::function<int()>(in_place) : linked;
      const int result =
          replay ? cltest::record_and_replay(ws, call) : cltest::record_and_run_per_op(ws, call);
      ASSERT_EQ(result, 0);
      // Replay records the convolution alone; per-op mode keeps both layers.
      EXPECT_EQ(mgr->runList.size(), replay ? 1u : 2u);
    }
    Image sa, sb;
    Image want_a = a.reference(&sa);
    // Chain a ran in place, so its output holds the clipped convolution at 0.25.
    for (double& v : want_a.v) v = cltest::activation(v, 0.25);
    cltest::expect_close(cltest::read_image(a.out.get()), want_a, &sa);
    Image want_b = b.reference(&sb);
    // Chain b's convolution output itself stays unactivated, because the relu wrote only into
    // relu_out.
    cltest::expect_close(cltest::read_image(b.out.get()), want_b, &sb);
    // A negative maximum gives plain relu with no upper clip.
    for (double& v : want_b.v) v = cltest::activation(v, -1.0);
    cltest::expect_close(cltest::read_image(relu_out.get()), want_b, &sb);
    // These fold markers are looked at only after replay; per-op mode keeps the layers separate.
    if (replay) {
      EXPECT_EQ(a.out->act_fused, 1);
      EXPECT_EQ(b.out->fused_output, relu_out.get());
      EXPECT_EQ(relu_out->fuse_state, 6);
    }
  }
}

// The kernel applies one activation: the first after the convolution folds,
// every later one runs by itself and reads what the layers before it wrote.
TEST(ClConv, OnlyTheFirstActivationOfAnOutputFolds) {
  // Three activations read one convolution output; only the relu into relu_a may fold, so replay
  // must still run two separate relu_half kernels.
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  nnnOCLMgr_t* mgr = cltest::gpu_mgr();
  const opp_conv p = conv_param(3, 3, 1, 1, 1, 1, 1, 1, 1);
  for (bool replay : {true, false}) {
    SCOPED_TRACE(replay ? "replay" : "per-op");
    const std::string tag = replay ? "r" : "p";
    ConvLayer l(ws, 4, 8, 5, 6, p, true, 320);
    auto relu_a = cltest::make_tensor(ws, 1, 8, l.oh, l.ow, "relu_a");
    auto clip_b = cltest::make_tensor(ws, 1, 8, l.oh, l.ow, "clip_b");
    auto call = [&] {
      int r = cl_ops_conv_gpu_fp16(("multi/conv" + tag).c_str(), ws, l.in.get(), l.out.get(), l.weight.get(),
                                   l.bias.get(), &l.p);
      if (r == 0) r = cl_ops_relu_gpu_fp16(("multi/a" + tag).c_str(), ws, l.out.get(), relu_a.get());
      if (r == 0) r = cl_ops_reluma_gpu_fp16(("multi/b" + tag).c_str(), ws, l.out.get(), clip_b.get(), 0.5f);
      // The last clip runs in place, so l.out ends clipped at 0.25, while relu_a and clip_b hold
      // activations of the raw convolution.
      if (r == 0) r = cl_ops_reluma_gpu_fp16(("multi/c" + tag).c_str(), ws, l.out.get(), l.out.get(), 0.25f);
      return r;
    };
    // Two preparations of the same chain must choose the same kernels both times.
    for (int prepare = 0; prepare < 2; ++prepare) {
      ASSERT_EQ(replay ? cltest::record_and_replay(ws, call) : cltest::record_and_run_per_op(ws, call), 0);
      if (replay) {
        EXPECT_EQ(run_list_kernels(),
                  (std::vector<std::string>{"gemm_bias_group_compact_half_3x3_stride1x1_padding_same",
                                            "relu_half", "relu_half"}));
      } else {
        // Per-op mode keeps one record per layer: the convolution and three activations.
        EXPECT_EQ(mgr->runList.size(), 4u);
      }
    }
    Image sumabs;
    const Image raw = l.reference(&sumabs);
    auto activated = [&](double max) {
      Image img = raw;
      for (double& v : img.v) v = cltest::activation(v, max);
      return img;
    };
    cltest::expect_close(cltest::read_image(relu_a.get()), activated(-1.0), &sumabs);
    cltest::expect_close(cltest::read_image(clip_b.get()), activated(0.5), &sumabs);
    cltest::expect_close(cltest::read_image(l.out.get()), activated(0.25), &sumabs);
  }
}

// Per channel: (v - mean) / divisor, then weight * v + bias.
struct ChannelParams {
  // The divisor is drawn from [0.5, 2], so its reciprocal in bn is never taken of zero.
  std::vector<float> mean, divisor, scale, shift;
  std::unique_ptr<_vtensor_> tmean, tdiv, tscale, tshift;
  ChannelParams(_workspace_* ws, int c, uint32_t seed) {
    mean = cltest::random_halves(c, seed, -0.5f, 0.5f);
    divisor = cltest::random_halves(c, seed + 1, 0.5f, 2.0f);
    scale = cltest::random_halves(c, seed + 2, -2.0f, 2.0f);
    shift = cltest::random_halves(c, seed + 3, -1.0f, 1.0f);
    auto make = [&](const std::vector<float>& v, const char* name) {
      auto t = cltest::make_tensor(ws, 1, c, 1, 1, name);
      cltest::set_host_nchw(t.get(), v);
      return t;
    };
    tmean = make(mean, "mean");
    tdiv = make(divisor, "divisor");
    tscale = make(scale, "scale");
    tshift = make(shift, "shift");
  }
  // Multiplies by the reciprocal of the divisor rather than dividing.
  double bn(double v, int k) const { return (v - mean[k]) * (1.0 / divisor[k]); }
  double sc(double v, int k) const { return scale[k] * v + shift[k]; }
};

// Every case chains layers in place on a 5-channel convolution output; the expected kernel lists
// show which ones fold into the convolution kernel and which run by themselves in network order.
TEST(ClConv, BatchNormAndScaleFoldOnlyWhereTheKernelAppliesThem) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  const opp_conv dw = conv_param(3, 3, 1, 1, 1, 1, 1, 1, 5);
  const opp_conv general = conv_param(3, 3, 1, 1, 1, 1, 1, 1, 1);
  enum Layer { kBn, kScale, kRelu, kClip };
  struct Case {
    const char* what;
    bool depthwise;
    std::vector<Layer> after;  // in place on the convolution's output, in network order
    std::vector<std::string> kernels;
  } cases[] = {
      {"depthwise + bn + scale + relu6: one kernel",
       true,
       {kBn, kScale, kRelu},
       {"depthwise_conv_bachnorm_scale_relu_compact_half"}},
      {"general + bn + relu: all three run",
       false,
       {kBn, kRelu},
       {"gemm_bias_group_compact_half_3x3_stride1x1_padding_same", "batch_norm_half", "relu_half"}},
      {"depthwise + relu + bn: the relu folds, the bn runs after it",
       true,
       {kRelu, kBn},
       {"depthwise_conv_compact_half", "batch_norm_half"}},
      {"depthwise + scale alone: runs by itself",
       true,
       {kScale, kRelu},
       {"depthwise_conv_compact_half", "scale_bias_half", "relu_half"}},
      {"depthwise + scale + bn: both run, in network order",
       true,
       {kScale, kBn},
       {"depthwise_conv_compact_half", "scale_bias_half", "batch_norm_half"}},
      {"depthwise + scale + scale: both run",
       true,
       {kScale, kScale},
       {"depthwise_conv_compact_half", "scale_bias_half", "scale_bias_half"}},
      {"depthwise + bn + scale + scale: the second scale runs after the fold",
       true,
       {kBn, kScale, kScale},
       {"depthwise_conv_bachnorm_scale_relu_compact_half", "scale_bias_half"}},
      {"depthwise + bn + bn + scale: the second bn and the scale run",
       true,
       {kBn, kBn, kScale},
       {"depthwise_conv_compact_half", "batch_norm_half", "batch_norm_half", "scale_bias_half"}},
      {"general + clip + relu: the later activation runs by itself",
       false,
       {kClip, kRelu},
       {"gemm_bias_group_compact_half_3x3_stride1x1_padding_same", "relu_half"}},
      {"general + relu + relu of the same clip: one fold",
       false,
       {kRelu, kRelu},
       {"gemm_bias_group_compact_half_3x3_stride1x1_padding_same"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(index++);
    // index has already been incremented, so the first case's seeds are 401, 501 and 701.
    ConvLayer l(ws, 5, 5, 6, 7, c.depthwise ? dw : general, true, 400 + index);
    ChannelParams prm(ws, 5, 500 + index);
    // A second layer of a kind has parameters of its own, as in a network.
    ChannelParams prm2(ws, 5, 700 + index);
    // The first layer of each kind takes prm and every later one of that kind takes prm2: for
    // {kBn, kBn, kScale} the layers get prm, prm2, prm.
    auto params_of = [&](size_t i) -> const ChannelParams& {
      for (size_t j = 0; j < i; ++j) {
        if (c.after[j] == c.after[i]) return prm2;
      }
      return prm;
    };
    auto call = [&] {
      int r = cl_ops_conv_gpu_fp16(("bn/conv" + tag).c_str(), ws, l.in.get(), l.out.get(), l.weight.get(),
                                   l.bias.get(), &l.p);
      // Stops at the first nonzero result, which the lambda returns.
      for (size_t i = 0; i < c.after.size() && r == 0; ++i) {
        const std::string name = "bn/" + tag + "/" + std::to_string(i);
        _vtensor_* t = l.out.get();
        const ChannelParams& q = params_of(i);
        switch (c.after[i]) {
          case kBn:
            r = cl_ops_batchnorm_gpu_fp16(name.c_str(), ws, t, t, q.tmean.get(), q.tdiv.get());
            break;
          case kScale:
            r = cl_ops_scale_gpu_fp16(name.c_str(), ws, t, t, q.tscale.get(), q.tshift.get());
            break;
          case kRelu:
            // kRelu and kClip both call reluma, with maxima 1.5 and 0.5; the reference below uses
            // the same pair.
            r = cl_ops_reluma_gpu_fp16(name.c_str(), ws, t, t, 1.5f);
            break;
          case kClip:
            r = cl_ops_reluma_gpu_fp16(name.c_str(), ws, t, t, 0.5f);
            break;
        }
      }
      return r;
    };
    // Twice: a second preparation decides the same.
    for (int prepare = 0; prepare < 2; ++prepare) {
      ASSERT_EQ(cltest::record_and_replay(ws, call), 0);
      EXPECT_EQ(run_list_kernels(), c.kernels);
    }
    Image sumabs;
    Image want = l.reference(&sumabs);
    // The layers are applied to each reference element in network order, each with the same
    // parameters the device call used.
    for (int i = 0; i < want.h * want.w; ++i) {
      for (int k = 0; k < 5; ++k) {
        double v = want.v[static_cast<size_t>(i) * 5 + k];
        for (size_t j = 0; j < c.after.size(); ++j) {
          const Layer a = c.after[j];
          v = a == kBn      ? params_of(j).bn(v, k)
              : a == kScale ? params_of(j).sc(v, k)
                            : cltest::activation(v, a == kClip ? 0.5 : 1.5);
        }
        want.v[static_cast<size_t>(i) * 5 + k] = v;
        // Batch norm and scale can enlarge values up to several times, so the summed magnitudes
        // are widened before they scale the allowance.
        sumabs.v[static_cast<size_t>(i) * 5 + k] *= 8.0;  // the parameters scale the terms
      }
    }
    // Unfolded layers read fp16-rounded intermediates: one more rounding each.
    cltest::expect_close(cltest::read_image(l.out.get()), want, &sumabs, 1e-3);
    // All texels, padding lanes included, must be finite after the unfolded layers too.
    for (float v : cltest::read_texels(l.out.get())) ASSERT_TRUE(std::isfinite(v));
  }
}

// The weight is handed over as a 1 x 1 x C x N matrix, and after the call it must have the shape
// of an N-output, C-input 1 x 1 convolution.
TEST(ClConv, InnerProductIsAOneByOneConvolutionOfItsMatrix) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  const int c = 10, n = 7;
  const auto x = cltest::random_halves(c, 600);
  const auto m = cltest::random_halves(static_cast<size_t>(c) * n, 601);  // [C rows][N columns]
  const auto b = cltest::random_halves(n, 602);
  auto in = cltest::make_tensor(ws, 1, c, 1, 1, "fc_in");
  auto out = cltest::make_tensor(ws, 1, n, 1, 1, "fc_out");
  auto weight = cltest::make_tensor(ws, 1, 1, c, n, "fc_weight");
  auto bias = cltest::make_tensor(ws, 1, n, 1, 1, "fc_bias");
  cltest::upload_nhwc(in.get(), x);
  cltest::set_host_nchw(weight.get(), m);
  cltest::set_host_nchw(bias.get(), b);
  // Two preparations: the matrix is reshaped once.
  for (int prepare = 0; prepare < 2; ++prepare) {
    ASSERT_EQ(cltest::record_and_replay(ws,
                                        [&] {
                                          return cl_ops_innerproduct_gpu_fp16("fc/1", ws, in.get(), out.get(),
                                                                              weight.get(), bias.get());
                                        }),
              0);
    // Checked after both preparations: the second must find the reshaped tensor and leave it as it
    // is.
    EXPECT_EQ(weight->n, n);
    EXPECT_EQ(weight->c, c);
    EXPECT_EQ(weight->h, 1);
    EXPECT_EQ(weight->w, 1);
    Image want(n, 1, 1), sumabs(n, 1, 1);
    for (int o = 0; o < n; ++o) {
      // The reference starts from the bias and adds x[i] times row i, column o of the matrix, with
      // the magnitudes summed beside it.
      double acc = b[o], mag = std::fabs(b[o]);
      for (int i = 0; i < c; ++i) {
        acc += static_cast<double>(x[i]) * m[static_cast<size_t>(i) * n + o];
        mag += std::fabs(static_cast<double>(x[i]) * m[static_cast<size_t>(i) * n + o]);
      }
      want.v[o] = acc;
      sumabs.v[o] = mag;
    }
    cltest::expect_close(cltest::read_image(out.get()), want, &sumabs);
  }
}

// The first convolution packs its float weights into host fp16 texels; a second layer then gets
// exactly those texels as external fp16 data and must give the same output.
TEST(ClConv, PackedFp16WeightsAreUploadedAsTheyAre) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  const opp_conv p = conv_param(3, 3, 1, 1, 1, 1, 1, 1, 1);
  ConvLayer plain(ws, 6, 5, 5, 6, p, true, 700);
  ASSERT_EQ(cltest::record_and_replay(ws,
                                      [&] {
                                        return cl_ops_conv_gpu_fp16("packed/plain", ws, plain.in.get(),
                                                                    plain.out.get(), plain.weight.get(),
                                                                    plain.bias.get(), &plain.p);
                                      }),
            0);
  // The same weights packed on the host, held as fp16 network data.
  std::vector<uint16_t> packed(plain.weight->host_f16,
                               plain.weight->host_f16 + plain.weight->image_w * plain.weight->image_h * 4);
  auto weight = cltest::make_tensor(ws, 5, 6, 3, 3, "packed_weight");
  // The pointer is external data, and the check after the call shows it still points at this
  // vector.
  weight->host_f16 = packed.data();
  weight->f16_external = 1;
  weight->kind = KIND_HOST_F16;
  weight->layout = LAYOUT_NHWC;
  auto out = cltest::make_tensor(ws, 1, 5, plain.oh, plain.ow, "packed_out");
  ASSERT_EQ(cltest::record_and_replay(ws,
                                      [&] {
                                        return cl_ops_conv_gpu_fp16("packed/fp16", ws, plain.in.get(),
                                                                    out.get(), weight.get(), ws->dummy_tensor,
                                                                    &plain.p);
                                      }),
            0);
  EXPECT_EQ(weight->host_f16, packed.data());
  // Exact equality of the read-back floats, not a tolerance.
  EXPECT_EQ(cltest::read_image(out.get()), cltest::read_image(plain.out.get()));
  weight->release();
}

// Each case changes one thing of a valid 8-channel record or its tensors, and must be refused with
// its error code in both the recording pass and a run, without advancing call_index.
TEST(ClConv, UnsupportedShapesAreRefusedBeforeTheCallCounts) {
  CLTEST_REQUIRE_GPU();
  _workspace_* ws = cltest::gpu_workspace();
  const opp_conv p = conv_param(3, 3, 1, 1, 1, 1, 1, 1, 1);
  ConvLayer l(ws, 8, 8, 5, 5, p, true, 800);
  auto other = cltest::make_tensor(ws, 1, 4, 5, 5, "other");
  auto short_bias = cltest::make_tensor(ws, 1, 4, 1, 1, "short_bias");
  // Four bias values for eight output channels.
  cltest::set_host_nchw(short_bias.get(), {1, 2, 3, 4});
  struct Case {
    const char* what;
    int group, stride, dilation_h, dilation_w;
    _vtensor_ *in, *out, *bias;
    int32_t want;
  } cases[] = {
      {"group 2 of 8 channels", 2, 1, 1, 1, l.in.get(), l.out.get(), l.bias.get(), ERR_CL_UNSUPPORTED},
      {"depthwise with other output channels", 8, 1, 1, 1, l.in.get(), other.get(), l.bias.get(),
       ERR_CL_UNSUPPORTED},
      {"in place", 1, 1, 1, 1, l.in.get(), l.in.get(), l.bias.get(), ERR_CL_UNSUPPORTED},
      {"stride 0", 1, 0, 1, 1, l.in.get(), l.out.get(), l.bias.get(), ERR_CL_UNSUPPORTED},
      {"dilated rows", 1, 1, 2, 1, l.in.get(), l.out.get(), l.bias.get(), ERR_CL_UNSUPPORTED},
      {"dilated depthwise columns", 8, 1, 1, 3, l.in.get(), l.out.get(), l.bias.get(), ERR_CL_UNSUPPORTED},
      {"weights for other channels", 1, 1, 1, 1, l.in.get(), other.get(), l.bias.get(), ERR_CL_SHAPE},
      {"bias too short", 1, 1, 1, 1, l.in.get(), l.out.get(), short_bias.get(), ERR_CL_SHAPE},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    // A fresh copy per case, so one case's group, stride or dilation never carries into the next.
    opp_conv q = p;
    q.group = c.group;
    q.stride_h = q.stride_w = c.stride;
    q.dilation_h = c.dilation_h;
    q.dilation_w = c.dilation_w;
    // expect_refused calls the lambda before this iteration ends, so its references to q and c
    // stay valid.
    cltest::expect_refused(
        ws, {{c.what,
              [&] { return cl_ops_conv_gpu_fp16("refused", ws, c.in, c.out, l.weight.get(), c.bias, &q); },
              c.want}});
  }
  // A refused call leaves no kernel record under its layer name.
  EXPECT_EQ(cltest::gpu_mgr()->kernels.count("refused"), 0u);
}

}  // namespace
