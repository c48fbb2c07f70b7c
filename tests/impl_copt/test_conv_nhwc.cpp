// The float NHWC convolution family against the float64 reference: every
// variant called directly over tables of the shapes it serves and thread
// counts 1..7 (results identical for every count), the dispatcher over the
// same tables and over random layers through tensors, its routing table,
// the set-up pass, the packers, and the failures that must not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "geometry_gen.h"
#include "copt_conv.h"
#include "copt_ops.h"
#include "log_capture.h"
#include "random_fill.h"
#include "ref_conv.h"
#include "tensor_factory.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

namespace {

using variant_fn = int (*)(_workspace_*, const copt_conv_args&);

// Output channels, kernel, stride, pads, dilation, group and batch around an
// output size; the input is what the complete grid needs, plus `slack` rows
// and columns that no window reaches.
struct layer {
  // Channels, output size, kernel and stride. The input size is derived from these by geometry_of.
  int in_c, out_c, out_h, out_w, kernel_h, kernel_w, stride_h, stride_w;
  std::array<int, 4> pads;  // top, left, bottom, right
  int dilation = 1;
  int group = 1;
  int batch = 1;
  // Extra input rows and columns past the last window. The output size does not change.
  int slack = 0;
};

// Derives the input size from the output size: in = (out - 1) * stride + window - both pads +
// slack. For out_h 64, stride 2, a 3-row window and pads 0 and 1, in_h is 63 * 2 + 3 - 1 = 128, as
// the portrait stem test asserts.
conv_geometry geometry_of(const layer& l) {
  conv_geometry g{};
  g.batch = l.batch;
  g.in_c = l.in_c;
  g.out_c = l.out_c;
  g.out_h = l.out_h;
  g.out_w = l.out_w;
  g.kernel_h = l.kernel_h;
  g.kernel_w = l.kernel_w;
  g.stride_h = l.stride_h;
  g.stride_w = l.stride_w;
  // One dilation for both axes.
  g.dilation_h = g.dilation_w = l.dilation;
  g.pad_top = l.pads[0];
  g.pad_left = l.pads[1];
  g.pad_bottom = l.pads[2];
  g.pad_right = l.pads[3];
  g.group = l.group;
  // window_h() is read after the kernel and dilation above are set, so it reflects them.
  g.in_h = int((l.out_h - 1) * l.stride_h + g.window_h() - l.pads[0] - l.pads[2] + l.slack);
  g.in_w = int((l.out_w - 1) * l.stride_w + g.window_w() - l.pads[1] - l.pads[3] + l.slack);
  return g;
}

// One call's operands and the float64 reference.
struct conv_case {
  // The geometry shared by the operands, the reference and the variant under test.
  conv_geometry g;
  bool has_bias;
  // weight_dw is filled only for depthwise layers whose output channel count equals the input's.
  std::vector<float> in, weight, weight_dw, bias;
  // magnitude holds the size of each output's summed terms, from conv_ref. It scales the relative
  // tolerance per element.
  std::vector<double> want, magnitude;
  double tolerance;  // relative to the magnitude of the terms

  copt_conv_args args(float* out, int act_fused = 0, float act_max = 0.0f) const {
    const bool dw = g.depthwise() && g.out_c == g.in_c;
    // Depthwise layers with equal channel counts get the permuted weights, and has_bias false
    // passes a null bias.
    return copt_conv_args{
        g,         in.data(), dw ? weight_dw.data() : weight.data(), has_bias ? bias.data() : nullptr, out,
        act_fused, act_max};
  }
};

// The bias is drawn even without a bias, so the random stream, and every later case, does not
// depend on has_bias.
conv_case make_case(const conv_geometry& g, bool has_bias, std::mt19937& rng) {
  conv_case c{g, has_bias, {}, {}, {}, {}, {}, {}, 0.0};
  c.in = random_f32(rng, conv_input_count(g));
  c.weight = random_f32(rng, conv_weight_count(g));
  c.bias = random_f32(rng, size_t(g.out_c));
  if (g.depthwise() && g.out_c == g.in_c) {
    // The permuted copy puts the channel innermost, from the (in_c, 1, kh, kw) view of the
    // weights.
    c.weight_dw = permute(c.weight, kNHWC, kCHWN, shape4{g.in_c, 1, g.kernel_h, g.kernel_w});
  }
  // The reference always reads NHWC weights and uses the bias only when has_bias is set.
  c.want = conv_ref(g, kNHWC, c.in.data(), c.weight.data(), kNHWC, has_bias ? c.bias.data() : nullptr,
                    &c.magnitude);
  // One product per kernel tap and input channel of the group, plus the bias. For 3x3 over 8
  // channels that is 73 terms, giving a tolerance of 75 * FLT_EPSILON, about 8.9e-6 of the
  // magnitude.
  const int terms = g.kernel_h * g.kernel_w * (g.in_c / g.group) + 1;
  c.tolerance = (terms + 2) * double(FLT_EPSILON);
  return c;
}

std::vector<float> run(_workspace_* ws, variant_fn fn, const conv_case& c, int* status, int act_fused = 0,
                       float act_max = 0.0f) {
  // The output starts as NaN, so any element the variant skips, or any write after a refusal,
  // shows up.
  std::vector<float> out(conv_output_count(c.g), NAN);
  *status = fn(ws, c.args(out.data(), act_fused, act_max));
  return out;
}

where shape_of(const conv_geometry& g) { return where{shape4{g.batch, g.out_c, g.out_h, g.out_w}, kNHWC}; }

// Random layers drawn from the lists a variant serves.
struct layer_lists {
  // Candidate values drawn uniformly for each random layer. The kernel and the stride apply to
  // both axes.
  std::vector<int> in_c, out_c, sizes, kernels, strides;
  std::vector<std::array<int, 4>> pads = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 1, 1}, {1, 0, 0, 1}};
  // Batch 2 comes up one time in four.
  std::vector<int> batches = {1, 1, 1, 2};
  // A depthwise list sets out_c and group to in_c, so its out_c list is never read and may be
  // empty.
  bool depthwise = false;
};

// v must not be empty: for an empty list the upper bound wraps around and the index is out of
// range.
int pick(std::mt19937& rng, const std::vector<int>& v) {
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

// `count` geometries that the accept test takes, each with a bias or not as it allows.
template <typename Accepts>
std::vector<std::pair<conv_geometry, bool>> draw(uint32_t seed, const layer_lists& l, int count,
                                                 Accepts&& ok) {
  std::mt19937 rng(seed);
  std::vector<std::pair<conv_geometry, bool>> out;
  // Stops after count accepted cases or 20000 tries. It may return fewer, so callers assert a
  // minimum.
  for (int tries = 0; tries < 20000 && int(out.size()) < count; ++tries) {
    layer ly{};
    ly.in_c = pick(rng, l.in_c);
    ly.out_c = l.depthwise ? ly.in_c : pick(rng, l.out_c);
    ly.out_h = pick(rng, l.sizes);
    ly.out_w = pick(rng, l.sizes);
    ly.kernel_h = ly.kernel_w = pick(rng, l.kernels);
    ly.stride_h = ly.stride_w = pick(rng, l.strides);
    ly.pads = l.pads[std::uniform_int_distribution<size_t>(0, l.pads.size() - 1)(rng)];
    ly.group = l.depthwise ? ly.in_c : 1;
    ly.batch = pick(rng, l.batches);
    // Slack lies in [0, stride - 1], so it adds rows no window reaches without changing the output
    // size. At stride 1 it is always 0.
    ly.slack = std::uniform_int_distribution<int>(0, ly.stride_h - 1)(rng);
    const conv_geometry g = geometry_of(ly);
    // Pads larger than the window can leave a non-positive input size, and those draws are
    // skipped.
    if (g.in_h < 1 || g.in_w < 1 || !g.valid()) continue;
    // Three draws in four carry a bias.
    const bool bias = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
    // The accept test decides, so each list yields only shapes its variant claims to handle.
    if (ok(g, bias)) out.emplace_back(g, bias);
  }
  return out;
}

struct variant_table {
  const char* name;
  copt_conv_variant v;
  variant_fn fn;
  layer_lists lists;
};

// Output sizes around the multiples of 4 and 8, with odd widths and 1 for the edges.
const std::vector<int> kSizes = {1, 2, 4, 6, 9, 16, 30, 31, 32};

std::vector<variant_table> conv_variants() {
  const layer_lists dense{{4, 8, 12, 32}, {4, 6, 8, 24, 64}, kSizes, {1, 3, 5}, {1, 2}};
  // The 1x1 lists include output channel counts that are not multiples of 8, such as 3, 6, 7 and
  // 72.
  layer_lists pointwise{
      {4, 8, 12, 16, 48}, {3, 6, 7, 8, 16, 48, 64, 72}, {1, 2, 4, 6, 8, 16, 17, 20, 31}, {1}, {1}};
  // Pointwise layers are drawn without pads.
  pointwise.pads = {{0, 0, 0, 0}};
  // V2 takes any channel count: odd ones reach its channel tail.
  layer_lists pointwise_any_k = pointwise;
  pointwise_any_k.in_c = {3, 4, 5, 7, 8, 12, 16, 48};
  // Three input channels, stride 2, and 3x3 or 5x5 kernels, for the two stem variants.
  const layer_lists ch3{{3}, {4, 8, 16, 24}, {1, 2, 4, 8, 12, 16, 32}, {3, 5}, {2}};
  return {
      {"3x3_s1x1_packed_V8", copt_conv_variant::conv3x3_s1_packed_V8, copt_ops_conv_nhwc_3x3_s1x1_packed_V8,
       layer_lists{{4, 8, 12, 32}, {8, 16, 24, 64}, kSizes, {3}, {1}}},
      {"common_V4", copt_conv_variant::common_V4, copt_ops_conv_nhwc_common_V4, dense},
      {"packed_V8", copt_conv_variant::packed_V8, copt_ops_conv_nhwc_packed_V8, dense},
      {"generic", copt_conv_variant::generic, copt_ops_conv_nhwc_generic,
       layer_lists{{3, 4, 7, 12}, {1, 4, 6, 7, 24}, kSizes, {1, 2, 3, 5}, {1, 2}}},
      {"1x1_packed_V8_0", copt_conv_variant::conv1x1_packed_V8_0, copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0,
       pointwise},
      {"1x1_packed_V8_1", copt_conv_variant::conv1x1_packed_V8_1, copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1,
       pointwise},
      {"1x1_common", copt_conv_variant::conv1x1_common, copt_ops_conv_nhwc_1x1_s1x1_common, pointwise},
      {"1x1_V2", copt_conv_variant::conv1x1_V2, copt_ops_conv_nhwc_1x1_s1x1_V2, pointwise_any_k},
      {"3x3_s2x2_ch3", copt_conv_variant::ch3_3x3_s2, copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4, ch3},
      {"5x5_s2x2_ch3", copt_conv_variant::ch3_5x5_s2, copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4, ch3},
  };
}

struct dw_table {
  const char* name;
  copt_depthwise_variant v;
  variant_fn fn;
  layer_lists lists;
};

std::vector<dw_table> dw_variants() {
  // The empty out_c list is never read, because depthwise draws set out_c to in_c.
  layer_lists s1{{8, 16, 48, 336}, {}, {1, 2, 3, 5, 8, 31, 32}, {3}, {1}};
  s1.depthwise = true;
  s1.pads = {{1, 1, 1, 1}, {1, 0, 1, 1}, {1, 2, 1, 0}};
  layer_lists s2 = s1;
  s2.strides = {2};
  // Stride-2 depthwise draws include asymmetric pads and pads of 2.
  s2.pads = {{0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {2, 2, 2, 2}};
  layer_lists any{{1, 7, 8, 12, 16, 20, 48}, {}, {1, 2, 3, 5, 8}, {1, 3, 5}, {1, 2, 3}};
  any.depthwise = true;
  any.pads = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 1, 1}, {2, 2, 2, 2}, {2, 0, 1, 2}};
  return {
      {"dw_3x3_s1x1_d8_V2", copt_depthwise_variant::s1_V2, copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2, s1},
      {"dw_3x3_s1x1_d8", copt_depthwise_variant::s1, copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8, s1},
      {"dw_3x3_s2x2_d8", copt_depthwise_variant::s2, copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8, s2},
      {"dw_generic", copt_depthwise_variant::generic, copt_ops_depthwiseconv_nhwc_generic, any},
  };
}

// The reference result at nthread 1, and the same bits for other counts:
// every count 2..7 for the first cases of a table, one count (taken in
// turn) for the others. Each launch at a high count on a loaded machine can
// cost milliseconds of hand-over, so not every case gets all of them.
void check_variant(_workspace_* ws, variant_fn fn, const conv_case& c, int index) {
  // The single-thread result is the reference for every other thread count.
  ws->nthread = 1;
  int status = -1;
  const std::vector<float> first = run(ws, fn, c, &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(near_values(first, c.want, 0.0, c.tolerance, &c.magnitude, shape_of(c.g)));
  // Cases 0 and 1 try every count from 2 to 7. Any later case tries one count, 2 + index % 6, so
  // case 9 uses 5.
  const int lo = index < 2 ? 2 : 2 + index % 6;
  const int hi = index < 2 ? 7 : lo;
  for (int t = lo; t <= hi; ++t) {
    SCOPED_TRACE("nthread " + std::to_string(t));
    ws->nthread = t;
    const std::vector<float> got = run(ws, fn, c, &status);
    ASSERT_EQ(status, 0);
    // Other thread counts must reproduce the bits exactly, not merely come near.
    EXPECT_TRUE(same_values(got.data(), first.data(), got.size(), shape_of(c.g)));
  }
}

// Prints the geometry and the bias flag for SCOPED_TRACE.
std::string trace(const conv_geometry& g, bool bias) {
  std::ostringstream os;
  os << g << (bias ? " bias" : " no bias");
  return os.str();
}

}  // namespace

// Each variant gets up to 24 drawn layers, at least 12 of which its accept test must take.
TEST(CoptConvVariants, EachMatchesReferenceForEveryThreadCount) {
  CoptWorkspace w;
  for (const variant_table& v : conv_variants()) {
    SCOPED_TRACE(v.name);
    const auto cases = draw(
        101, v.lists, 24, [&](const conv_geometry& g, bool bias) { return copt_conv_accepts(v.v, g, bias); });
    ASSERT_GE(cases.size(), 12u);
    // Operand values come from their own seed, apart from the geometry draws.
    std::mt19937 rng(7);
    int index = 0;
    for (const auto& [g, bias] : cases) {
      SCOPED_TRACE(trace(g, bias));
      check_variant(&w.ws, v.fn, make_case(g, bias, rng), index++);
    }
  }
}

TEST(CoptConvVariants, DepthwiseEachMatchesReferenceForEveryThreadCount) {
  CoptWorkspace w;
  for (const dw_table& v : dw_variants()) {
    SCOPED_TRACE(v.name);
    const auto cases = draw(202, v.lists, 24, [&](const conv_geometry& g, bool bias) {
      return copt_depthwise_accepts(v.v, g, bias);
    });
    ASSERT_GE(cases.size(), 12u);
    std::mt19937 rng(9);
    int index = 0;
    for (const auto& [g, bias] : cases) {
      SCOPED_TRACE(trace(g, bias));
      check_variant(&w.ws, v.fn, make_case(g, bias, rng), index++);
    }
  }
}

// Each variant runs under three clamp settings with three threads.
TEST(CoptConvVariants, FusedClampOfEachVariant) {
  CoptWorkspace w;
  struct clamp_case {
    int act_fused;
    float act_max;
  };
  // act_fused 0 leaves results unclamped even with act_max 6, act_max 0.5 clips to [0, 0.5], and a
  // negative act_max means ReLU only.
  const clamp_case clamps[] = {{0, 6.0f}, {1, 0.5f}, {1, -1.0f}};
  std::vector<std::pair<const char*, variant_fn>> fns;
  std::vector<conv_case> cases;
  std::mt19937 rng(5);
  for (const variant_table& v : conv_variants()) {
    // Accepted with a bias, because every case below is built with one.
    auto g = draw(303, v.lists, 2,
                  [&](const conv_geometry& gg, bool) { return copt_conv_accepts(v.v, gg, true); });
    ASSERT_FALSE(g.empty()) << v.name;
    for (auto& gc : g) {
      fns.emplace_back(v.name, v.fn);
      cases.push_back(make_case(gc.first, true, rng));
    }
  }
  for (const dw_table& v : dw_variants()) {
    auto g = draw(404, v.lists, 2,
                  [&](const conv_geometry& gg, bool) { return copt_depthwise_accepts(v.v, gg, true); });
    ASSERT_FALSE(g.empty()) << v.name;
    for (auto& gc : g) {
      fns.emplace_back(v.name, v.fn);
      cases.push_back(make_case(gc.first, true, rng));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const conv_case& c = cases[i];
    // The table expects the generic variant to leave its output unclamped whatever act_fused says.
    const bool generic = fns[i].second == copt_ops_conv_nhwc_generic;
    for (const clamp_case& k : clamps) {
      SCOPED_TRACE(std::string(fns[i].first) + " act_fused " + std::to_string(k.act_fused) + " act_max " +
                   std::to_string(k.act_max) + " " + trace(c.g, true));
      std::vector<double> want = c.want;
      if (k.act_fused && !generic) {
        // A negative act_max becomes an upper bound of 1e8, which no output reaches, so only the
        // lower clip at 0 applies.
        for (double& v : want) v = std::min(std::max(v, 0.0), k.act_max >= 0 ? double(k.act_max) : 1e8);
      }
      int status = -1;
      w.ws.nthread = 3;
      const std::vector<float> got = run(&w.ws, fns[i].second, c, &status, k.act_fused, k.act_max);
      ASSERT_EQ(status, 0);
      EXPECT_TRUE(near_values(got, want, 0.0, c.tolerance, &c.magnitude, shape_of(c.g)));
    }
  }
}

// Each variant given a shape it does not take must return ERR_COPT_PARAM and leave every output
// element NaN.
TEST(CoptConvVariants, RefuseGeometriesTheyDoNotComputeWithoutWriting) {
  CoptWorkspace w;
  std::mt19937 rng(3);
  // A 3x3 stride-1 layer with 6 output channels and a 1x1 layer with pads.
  const conv_case dense = make_case(geometry_of(layer{8, 6, 4, 4, 3, 3, 1, 1, {1, 1, 1, 1}}), true, rng);
  // A 1x1 layer with pads, refused by the 1x1 variants here.
  const conv_case padded_1x1 = make_case(geometry_of(layer{8, 8, 4, 4, 1, 1, 1, 1, {1, 1, 1, 1}}), true, rng);
  // The same 3x3 layer without a bias, refused by common_V4.
  const conv_case no_bias = make_case(geometry_of(layer{8, 8, 4, 4, 3, 3, 1, 1, {1, 1, 1, 1}}), false, rng);
  struct refusal {
    variant_fn fn;
    const conv_case* c;
  };
  const refusal table[] = {
      {copt_ops_conv_nhwc_3x3_s1x1_packed_V8, &dense},        {copt_ops_conv_nhwc_packed_V8, &dense},
      {copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0, &padded_1x1}, {copt_ops_conv_nhwc_1x1_s1x1_V2, &padded_1x1},
      {copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4, &dense},    {copt_ops_conv_nhwc_common_V4, &no_bias},
      {copt_ops_depthwiseconv_nhwc_generic, &dense},
  };
  for (const refusal& r : table) {
    LogCapture log;
    int status = 0;
    // status starts at 0, so the check at the next line needs the variant to set the error itself.
    const std::vector<float> got = run(&w.ws, r.fn, *r.c, &status);
    EXPECT_EQ(status, ERR_COPT_PARAM);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isnan(v); }));
  }
}

TEST(CoptConvVariants, FailedScratchReturnsAllocationErrorAndLeavesOutput) {
  // A pool too small for any plane, packed weights or row buffers.
  std::vector<uint8_t> pool(2048);
  // Init must succeed with the 2048-byte pool; only the later scratch requests fail.
  CoptWorkspace tiny("COPT", 2, pool.data(), int(pool.size()));
  ASSERT_EQ(tiny.init_status, 0);
  std::mt19937 rng(11);
  // 32 to 64 channels at 16x16 with 3x3 weights, far more scratch than the pool holds.
  const conv_case dense = make_case(geometry_of(layer{32, 64, 16, 16, 3, 3, 1, 1, {1, 1, 1, 1}}), true, rng);
  const conv_case ch3 = make_case(geometry_of(layer{3, 16, 64, 64, 3, 3, 2, 2, {0, 0, 1, 1}}), true, rng);
  // A 48-channel depthwise layer: the trailing 48 is the group.
  const conv_case dw =
      make_case(geometry_of(layer{48, 48, 32, 32, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 48}), true, rng);
  const conv_case pw = make_case(geometry_of(layer{96, 64, 8, 8, 1, 1, 1, 1, {0, 0, 0, 0}}), true, rng);
  const std::pair<variant_fn, const conv_case*> table[] = {
      {copt_ops_conv_nhwc_3x3_s1x1_packed_V8, &dense},
      {copt_ops_conv_nhwc_packed_V8, &dense},
      {copt_ops_conv_nhwc_common_V4, &dense},
      {copt_ops_conv_nhwc_generic, &dense},
      {copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4, &ch3},
      {copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2, &dw},
      {copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0, &pw},
      {copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1, &pw},
      {copt_ops_conv_nhwc_1x1_s1x1_common, &pw},
  };
  int row = 0;
  for (const auto& [fn, c] : table) {
    SCOPED_TRACE("row " + std::to_string(row++));
    LogCapture log;
    int status = 0;
    const std::vector<float> got = run(&tiny.ws, fn, *c, &status);
    EXPECT_EQ(status, ERR_COPT_MALLOC);
    // Each failure must also log a message containing "failed".
    EXPECT_TRUE(log.contains("failed"));
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isnan(v); }));
  }
}

TEST(CoptConvVariants, PointwiseScratchGrowsForALargerLaterLayer) {
  // No set-up pass recorded the weight counts: the cached buffer first
  // sized for a small layer must grow for the larger one that follows.
  CoptWorkspace w("COPT", 3);
  // No set-up pass runs here, so the recorded weight count starts from nothing.
  std::mt19937 rng(13);
  const conv_case small = make_case(geometry_of(layer{8, 8, 20, 20, 1, 1, 1, 1, {0, 0, 0, 0}}), true, rng);
  const conv_case large = make_case(geometry_of(layer{64, 72, 20, 20, 1, 1, 1, 1, {0, 0, 0, 0}}), true, rng);
  // Running the small layer after the large one checks that the grown buffer still serves smaller
  // layers.
  for (const conv_case* c : {&small, &large, &small}) {
    int status = -1;
    const std::vector<float> got = run(&w.ws, copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0, *c, &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(near_values(got, c->want, 0.0, c->tolerance, &c->magnitude, shape_of(c->g)));
  }
  // 64 x 72 = 4608 weights for the large layer set the floor on the recorded count.
  EXPECT_GE(w.ws.runtime->copt_pools->max_weight_count, 64 * 72);
}

TEST(CoptConvVariants, PortraitStemWithFusedReluma6) {
  CoptWorkspace w("COPT", 4);
  std::mt19937 rng(17);
  conv_case c = make_case(geometry_of(layer{3, 16, 64, 64, 3, 3, 2, 2, {0, 0, 1, 1}}), true, rng);
  // The derived input is 128 x 128: (64 - 1) * 2 + 3 - 1.
  ASSERT_EQ(c.g.in_h, 128);
  ASSERT_EQ(c.g.in_w, 128);
  // Scaling inputs by 8 pushes many outputs past 6, so the reference is recomputed from the scaled
  // data.
  for (float& v : c.in) v *= 8.0f;
  c.want = conv_ref(c.g, kNHWC, c.in.data(), c.weight.data(), kNHWC, c.bias.data(), &c.magnitude);
  int status = -1;
  const std::vector<float> got = run(&w.ws, copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4, c, &status, 1, 6.0f);
  ASSERT_EQ(status, 0);
  std::vector<double> want = c.want;
  for (double& v : want) v = std::min(std::max(v, 0.0), 6.0);
  EXPECT_TRUE(near_values(got, want, 0.0, c.tolerance, &c.magnitude, shape_of(c.g)));
  // At least one output must sit exactly at 6, so the clip was really applied.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](float v) { return v == 6.0f; }));
}

// ---- Dispatcher ------------------------------------------------------------------

namespace {

// A layer, its bias flag, and the variant the dispatcher must pick for it.
struct routed {
  layer l;
  bool bias;
  copt_conv_variant want;
};

}  // namespace

TEST(CoptConvDispatch, RoutingTable) {
  using V = copt_conv_variant;
  // stem pads the bottom and right by 1 only, matching the stride-2 stem.
  const std::array<int, 4> p0 = {0, 0, 0, 0}, p1 = {1, 1, 1, 1}, stem = {0, 0, 1, 1};
  // Each layer reads in_c, out_c, out_h, out_w, kernel h and w, stride h and w, pads, then
  // optional dilation and group.
  const routed table[] = {
      // The portrait network's layers.
      {{3, 16, 64, 64, 3, 3, 2, 2, stem}, true, V::ch3_3x3_s2},
      {{16, 8, 64, 64, 1, 1, 1, 1, p0}, true, V::conv1x1_packed_V8_0},
      {{8, 48, 64, 64, 1, 1, 1, 1, p0}, true, V::conv1x1_packed_V8_0},
      {{48, 8, 32, 32, 1, 1, 1, 1, p0}, true, V::conv1x1_packed_V8_0},
      {{16, 16, 64, 64, 3, 3, 1, 1, p1, 1, 16}, true, V::depthwise},
      // Without a bias or at width 62 the stem falls to the generic kernel.
      {{3, 16, 64, 64, 3, 3, 2, 2, stem}, false, V::generic},
      {{3, 16, 64, 62, 3, 3, 2, 2, stem}, true, V::generic},
      {{3, 16, 32, 32, 5, 5, 2, 2, {2, 2, 2, 2}}, true, V::ch3_5x5_s2},
      // 1x1: 16 x 16 is not greater than 16; 15 x 15 is no multiple of 4; 20 x 15 holds 300 pixels.
      {{16, 8, 16, 16, 1, 1, 1, 1, p0}, true, V::conv1x1_packed_V8_1},
      {{16, 8, 15, 15, 1, 1, 1, 1, p0}, true, V::conv1x1_V2},
      {{16, 8, 20, 15, 1, 1, 1, 1, p0}, true, V::conv1x1_packed_V8_1},
      {{16, 12, 8, 8, 1, 1, 1, 1, p0}, true, V::conv1x1_common},
      {{16, 8, 64, 64, 1, 1, 1, 1, p0}, false, V::conv1x1_V2},
      // A padded 1x1 layer is no matrix product over the input's pixels.
      {{16, 8, 64, 64, 1, 1, 1, 1, p1}, true, V::generic},
      {{16, 8, 32, 32, 1, 1, 2, 2, p0}, true, V::packed_V8},
      // Dense layers.
      {{32, 64, 32, 32, 3, 3, 1, 1, p1}, true, V::conv3x3_s1_packed_V8},
      {{32, 24, 30, 30, 3, 3, 1, 1, p1}, true, V::common_V4},
      {{32, 24, 31, 31, 3, 3, 1, 1, p1}, true, V::generic},
      {{32, 64, 32, 32, 3, 3, 1, 1, p1}, false, V::generic},
      {{32, 64, 16, 16, 3, 3, 2, 2, p1}, true, V::packed_V8},
      {{32, 64, 16, 16, 5, 5, 1, 1, {2, 2, 2, 2}}, true, V::packed_V8},
      // group = in_c = 1 is a plain convolution.
      {{1, 8, 16, 16, 3, 3, 1, 1, p1, 1, 1}, true, V::generic},
      // Dilated and grouped layers, and a depthwise one with a channel multiplier.
      {{32, 64, 32, 32, 3, 3, 1, 1, {2, 2, 2, 2}, 2}, true, V::generic},
      {{16, 16, 32, 32, 3, 3, 1, 1, {2, 2, 2, 2}, 2, 16}, true, V::depthwise},
      {{32, 64, 32, 32, 3, 3, 1, 1, p1, 1, 4}, true, V::generic},
      {{16, 32, 32, 32, 3, 3, 1, 1, p1, 1, 16}, true, V::generic},
  };
  // Each row is checked for the dispatcher's choice and, apart from depthwise rows, for whether
  // the chosen variant accepts the layer.
  for (const routed& r : table) {
    const conv_geometry g = geometry_of(r.l);
    SCOPED_TRACE(trace(g, r.bias));
    ASSERT_TRUE(g.valid());
    EXPECT_EQ(int(select_copt_conv_variant(g, r.bias)), int(r.want));
    // The depthwise route has its own selector and accept test, so its rows skip
    // copt_conv_accepts.
    if (r.want != V::depthwise) {
      EXPECT_TRUE(copt_conv_accepts(r.want, g, r.bias));
    }
  }
}

// The depthwise selector's choices: stride and pad patterns, width, bias and dilation each decide.
TEST(CoptConvDispatch, DepthwiseRoutingTable) {
  using V = copt_depthwise_variant;
  // s2 pads only the bottom and right.
  const std::array<int, 4> p1 = {1, 1, 1, 1}, s2 = {0, 0, 1, 1};
  struct row {
    layer l;
    bool bias;
    V want;
  };
  const row rows[] = {
      {{16, 16, 64, 64, 3, 3, 1, 1, p1, 1, 16}, true, V::s1_V2},
      {{48, 48, 32, 32, 3, 3, 1, 1, p1, 1, 48}, true, V::s1_V2},
      {{48, 48, 32, 32, 3, 3, 2, 2, s2, 1, 48}, true, V::s2},
      {{16, 16, 63, 63, 3, 3, 1, 1, p1, 1, 16}, true, V::s1},
      {{16, 16, 64, 64, 3, 3, 1, 1, p1, 1, 16}, false, V::generic},
      {{12, 12, 8, 8, 3, 3, 1, 1, p1, 1, 12}, true, V::generic},
      {{16, 16, 8, 8, 5, 5, 1, 1, {2, 2, 2, 2}, 1, 16}, true, V::generic},
      // The stride-1 kernels centre output row y on input row y.
      {{16, 16, 8, 8, 3, 3, 1, 1, {0, 1, 2, 1}, 1, 16}, true, V::generic},
      {{16, 16, 8, 8, 3, 3, 1, 1, {2, 2, 2, 2}, 2, 16}, true, V::generic},
      {{16, 16, 8, 8, 3, 3, 3, 3, p1, 1, 16}, true, V::generic},
  };
  for (const row& r : rows) {
    const conv_geometry g = geometry_of(r.l);
    SCOPED_TRACE(trace(g, r.bias));
    ASSERT_TRUE(g.valid());
    EXPECT_EQ(int(select_copt_depthwise_variant(g, r.bias)), int(r.want));
  }
}

namespace {

// The layer as a network holds it: weights in the planar order of
// (out_c, in_c / group, kh, kw), bias one value per output channel.
struct layer_tensors {
  // Tensors and parameters for one call of the dispatching entry.
  _vtensor_ *in, *out, *weight, *bias;
  opp_conv param;
};

// Builds the tensors a network would hold for the case. The weights are permuted from NHWC to
// planar order, and a missing bias becomes a null tensor.
layer_tensors tensors_of(TensorSet& ts, const conv_case& c) {
  const conv_geometry& g = c.g;
  // ws here is the weight shape (out_c, in_c / group, kh, kw), not a workspace.
  const shape4 ws{g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w};
  layer_tensors t{};
  t.in = ts.f32({g.batch, g.in_c, g.in_h, g.in_w}, kNHWC, c.in);
  t.out = ts.f32_output({g.batch, g.out_c, g.out_h, g.out_w}, kNHWC);
  t.weight = ts.f32(ws, kNCHW, permute(c.weight, kNHWC, kNCHW, ws));
  t.bias = c.has_bias ? ts.f32({1, g.out_c, 1, 1}, kNCHW, c.bias) : nullptr;
  // The parameters are copied from the geometry, so the entry must rebuild the same layer from
  // tensors and param alone.
  t.param = opp_conv{g.out_c,     g.kernel_h, g.kernel_w, g.pad_top,    g.pad_left,   g.pad_bottom,
                     g.pad_right, g.stride_h, g.stride_w, g.dilation_h, g.dilation_w, g.group,
                     0,           1,          0,          -1.0f};
  return t;
}

// Always goes through the dispatching NHWC entry.
int conv(_workspace_* ws, layer_tensors& t) {
  return copt_ops_conv_nhwc("conv", ws, t.in, t.out, t.weight, t.bias, &t.param);
}

// Six draws from each variant list, plus 60 generated layers covering grouped, dilated and
// multiplier cases.
std::vector<std::pair<conv_geometry, bool>> dispatch_cases() {
  std::vector<std::pair<conv_geometry, bool>> all;
  for (const variant_table& v : conv_variants()) {
    for (auto& c :
         draw(505, v.lists, 6, [&](const conv_geometry&g, bool b) { return copt_conv_accepts(v.v, g, b); }))
      all.push_back(c);
  }
  for (const dw_table& v : dw_variants()) {
    for (auto& c : draw(606, v.lists, 6,
                        [&](const conv_geometry&g, bool b) { return copt_depthwise_accepts(v.v, g, b); }))
      all.push_back(c);
  }
  // Grouped, dilated, depthwise with a channel multiplier, batches, awkward pads.
  conv_gen_options any;
  // Depthwise layers may have up to two output channels per input channel.
  any.max_depth_multiplier = 2;
  int i = 0;
  // Two generated layers in three carry a bias (i % 3 != 0).
  for (const conv_geometry& g : conv_cases(707, 60, any)) all.emplace_back(g, (i++ % 3) != 0);
  return all;
}

}  // namespace

// The dispatching entry and its raw run pass must both match the reference over every route.
TEST(CoptConvDispatch, EntryMatchesReferenceOverEveryRoute) {
  CoptWorkspace w("COPT", 3);
  std::mt19937 rng(19);
  for (const auto& [g, bias] : dispatch_cases()) {
    SCOPED_TRACE(trace(g, bias));
    const conv_case c = make_case(g, bias, rng);
    TensorSet ts(&w.ws);
    layer_tensors t = tensors_of(ts, c);
    const int calls = w.ws.call_index;
    ASSERT_EQ(conv(&w.ws, t), 0);
    const bool dw = g.depthwise() && g.out_c == g.in_c;
    // A depthwise layer with equal channel counts must advance call_index by 3, any other layer by
    // 1.
    EXPECT_EQ(w.ws.call_index - calls, dw ? 3 : 1);
    EXPECT_TRUE(near_values(read_f32(t.out, kNHWC), c.want, 0.0, c.tolerance, &c.magnitude, shape_of(g)));
    // The raw run pass takes the same route.
    std::vector<float> raw(conv_output_count(g), NAN);
    // The raw run pass takes the arguments directly, without tensors, and must give the same
    // result.
    ASSERT_EQ(copt_ops_conv_nhwc_run(&w.ws, c.args(raw.data())), 0);
    EXPECT_TRUE(near_values(raw, c.want, 0.0, c.tolerance, &c.magnitude, shape_of(g)));
  }
}

TEST(CoptConvDispatch, SetUpPassMarksClampingRoutesAndKeepsLargestWeightCount) {
  std::mt19937 rng(23);
  for (const auto& [g, bias] : dispatch_cases()) {
    SCOPED_TRACE(trace(g, bias));
    // A fresh workspace per case, so call_index starts at 0 and the recorded weight count holds
    // this layer alone.
    CoptWorkspace w("COPT", 2);
    const conv_case c = make_case(g, bias, rng);
    TensorSet ts(&w.ws);
    layer_tensors t = tensors_of(ts, c);
    w.ws.prepare_run = true;
    ASSERT_EQ(conv(&w.ws, t), 0);
    EXPECT_EQ(w.ws.call_index, 1);
    // Every route except the generic kernel marks its output for folding: fuse_state 2 when
    // marked, -1 otherwise.
    const bool marked = select_copt_conv_variant(g, bias) != copt_conv_variant::generic;
    EXPECT_EQ(t.out->fuse_state, marked ? 2 : -1);
    const std::vector<float> out = read_f32(t.out, kNHWC);
    // The set-up pass must not write the output.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); }));
    // After one set-up call the recorded count equals this layer's weight count.
    EXPECT_EQ(w.ws.runtime->copt_pools->max_weight_count, int(conv_weight_count(g)));
  }
  // 432 and 384 leave 432, in either order.
  const conv_geometry a = geometry_of(layer{3, 16, 8, 8, 3, 3, 2, 2, {0, 0, 1, 1}});
  const conv_geometry b = geometry_of(layer{8, 48, 8, 8, 1, 1, 1, 1, {0, 0, 0, 0}});
  ASSERT_EQ(conv_weight_count(a), 432u);
  ASSERT_EQ(conv_weight_count(b), 384u);
  // Both orders are tried, so the recorded count must be the maximum, not the last layer's count.
  for (bool a_first : {true, false}) {
    CoptWorkspace w("COPT", 2);
    const conv_case ca = make_case(a, true, rng), cb = make_case(b, true, rng);
    TensorSet ts(&w.ws);
    layer_tensors ta = tensors_of(ts, ca), tb = tensors_of(ts, cb);
    // Pass 0 is the set-up pass and pass 1 the run. The count must stay 432 through both.
    for (int pass = 0; pass < 2; ++pass) {
      w.ws.prepare_run = pass == 0;
      ASSERT_EQ(conv(&w.ws, a_first ? ta : tb), 0);
      ASSERT_EQ(conv(&w.ws, a_first ? tb : ta), 0);
      EXPECT_EQ(w.ws.runtime->copt_pools->max_weight_count, 432);
    }
  }
}

TEST(CoptConvDispatch, RefusesLayersItCannotComputeWithoutWriting) {
  CoptWorkspace w("COPT", 2);
  std::mt19937 rng(29);
  // 8 to 16 channels at 8x8 with a 3x3 kernel, stride 1 and pad 1, so the input is 8x8 too.
  const conv_case c = make_case(geometry_of(layer{8, 16, 8, 8, 3, 3, 1, 1, {1, 1, 1, 1}}), true, rng);
  struct bad {
    const char* what;
    void (*spoil)(layer_tensors&, TensorSet&);
  };
  // Each row spoils one property of an otherwise valid layer.
  const bad table[] = {
      {"output larger than the grid", [](layer_tensors& t, TensorSet&) { t.out->h = 9; }},
      {"output wider than the grid", [](layer_tensors& t, TensorSet&) { t.out->w = 12; }},
      {"stride 0", [](layer_tensors& t, TensorSet&) { t.param.stride_h = 0; }},
      {"negative pad", [](layer_tensors& t, TensorSet&) { t.param.pad_left = -1; }},
      {"kernel unlike the weights", [](layer_tensors& t, TensorSet&) { t.param.kernel_w = 5; }},
      {"weights for other channels",
       [](layer_tensors& t, TensorSet&) {
         // Weights for 4 input channels and 32 outputs where the layer has 8 and 16.
         t.weight->c = 4;
         t.weight->n = 32;
       }},
      {"group not dividing", [](layer_tensors& t, TensorSet&) { t.param.group = 3; }},
      {"bias too short",
       [](layer_tensors& t, TensorSet& ts) {
         // 8 bias values for 16 output channels.
         t.bias = ts.f32({1, 8, 1, 1}, kNCHW, std::vector<float>(8, 1));
       }},
      {"batch mismatch", [](layer_tensors& t, TensorSet&) { t.out->n = 2; }},
      {"no weights", [](layer_tensors& t, TensorSet&) { t.weight = nullptr; }},
      {"input is output", [](layer_tensors& t, TensorSet&) { t.in = t.out; }},
  };
  for (const bad& b : table) {
    SCOPED_TRACE(b.what);
    TensorSet ts(&w.ws);
    layer_tensors t = tensors_of(ts, c);
    // A snapshot taken before the spoil, while the output still has its true size.
    const std::vector<float> before(t.out->host_f32, t.out->host_f32 + t.out->count());
    b.spoil(t, ts);
    LogCapture log;
    EXPECT_EQ(conv(&w.ws, t), ERR_COPT_PARAM);
    EXPECT_FALSE(log.entries().empty());
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](float v) { return std::isnan(v); }));
    // The spoils that enlarge the output's h, w or n make count() exceed the buffer, so the check
    // stops at the snapshot's size.
    EXPECT_TRUE(std::all_of(t.out->host_f32, t.out->host_f32 + std::min(t.out->count(), int(before.size())),
                            [](float v) { return std::isnan(v); }));
  }
}

// The run pass hands back what the depthwise variant it routes to returns:
// the allocation error of a 3x3 variant whose padded rows a tiny pool cannot
// hold, the refusal of a variant given an output past its grid. Neither
// writes, and neither may pass for a finished layer.
TEST(CoptConvDispatch, DepthwiseVariantFailureIsTheRunPassResult) {
  using V = copt_depthwise_variant;
  // 2048 bytes are too little for the padded rows of the 3x3 depthwise variants. roomy uses the
  // default pool.
  std::vector<uint8_t> pool(2048);
  CoptWorkspace tiny("COPT", 2, pool.data(), int(pool.size()));
  ASSERT_EQ(tiny.init_status, 0);
  CoptWorkspace roomy("COPT", 2);
  const std::array<int, 4> p1 = {1, 1, 1, 1};
  struct row {
    const char* what;
    layer l;
    int grow_h, grow_w;  // output rows and columns past the grid
    V routed;
    int want;
  };
  const row rows[] = {
      {"scratch for s1_V2", {48, 48, 32, 32, 3, 3, 1, 1, p1, 1, 48}, 0, 0, V::s1_V2, ERR_COPT_MALLOC},
      {"scratch for s1", {16, 16, 31, 31, 3, 3, 1, 1, p1, 1, 16}, 0, 0, V::s1, ERR_COPT_MALLOC},
      {"scratch for s2", {48, 48, 16, 16, 3, 3, 2, 2, {0, 0, 1, 1}, 1, 48}, 0, 0, V::s2, ERR_COPT_MALLOC},
      {"s1_V2 refuses", {16, 16, 8, 8, 3, 3, 1, 1, p1, 1, 16}, 0, 2, V::s1_V2, ERR_COPT_PARAM},
      {"s2 refuses", {16, 16, 8, 8, 3, 3, 2, 2, p1, 1, 16}, 1, 0, V::s2, ERR_COPT_PARAM},
      {"generic refuses", {12, 12, 6, 6, 5, 5, 1, 1, {2, 2, 2, 2}, 1, 12}, 0, 1, V::generic, ERR_COPT_PARAM},
  };
  std::mt19937 rng(37);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const conv_case c = make_case(geometry_of(r.l), true, rng);
    // Only the arguments' geometry grows past the grid; the operands stay as built.
    conv_geometry g = c.g;
    g.out_h += r.grow_h;
    g.out_w += r.grow_w;
    // The grown geometry must still route to depthwise and to the expected depthwise variant, so
    // the failure comes from that variant.
    ASSERT_EQ(int(select_copt_conv_variant(g, true)), int(copt_conv_variant::depthwise));
    ASSERT_EQ(int(select_copt_depthwise_variant(g, true)), int(r.routed));
    // Allocation rows run on the tiny pool, refusal rows on the roomy one.
    _workspace_* ws = r.want == ERR_COPT_MALLOC ? &tiny.ws : &roomy.ws;
    // The dispatcher's run pass and the depthwise entry must return the same error, log it, and
    // write nothing.
    for (variant_fn fn : {copt_ops_conv_nhwc_run, copt_ops_depthwiseconv_nhwc}) {
      std::vector<float> out(conv_output_count(g), NAN);
      copt_conv_args a = c.args(out.data());
      a.g = g;
      LogCapture log;
      EXPECT_EQ(fn(ws, a), r.want);
      EXPECT_FALSE(log.entries().empty());
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); }));
    }
    // With room to work the same layer runs: the pool alone made it fail.
    if (r.want == ERR_COPT_MALLOC) {
      int status = -1;
      const std::vector<float> got = run(&roomy.ws, copt_ops_conv_nhwc_run, c, &status);
      ASSERT_EQ(status, 0);
      EXPECT_TRUE(near_values(got, c.want, 0.0, c.tolerance, &c.magnitude, shape_of(c.g)));
    }
  }
}

// ---- Packers ------------------------------------------------------------------------

TEST(CoptConvPack, EveryPackerPlacesEachWeightWhereItsFormulaSays) {
  // Each packer is checked index by index against its layout formula, for 1 to 3 blocks of output
  // channels.
  std::mt19937 rng(31);
  for (int groups = 1; groups <= 3; ++groups) {
    for (int k : {3, 5}) {
      const int c_out = 4 * groups;
      std::vector<float> src(size_t(c_out) * k * k * 3);
      // src[i] = i, so every packed value names its source index.
      for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
      // -1 marks any destination slot the packer leaves untouched.
      std::vector<float> dst(src.size(), -1.0f);
      (k == 3 ? pack_weights_3x3_ch3_V4 : pack_weights_5x5_ch3_V4)(src.data(), dst.data(), c_out);
      // ch3 packing: blocks of 4 output channels, 12 floats (4 x 3) per kernel position. For k =
      // 3, o = 5, p = 2 and ci = 1, dst[108 + 24 + 3 + 1 = 136] takes src[(45 + 2) * 3 + 1 = 142].
      for (int o = 0; o < c_out; ++o)
        for (int p = 0; p < k * k; ++p)
          for (int ci = 0; ci < 3; ++ci)
            ASSERT_EQ(dst[(o / 4) * 12 * k * k + p * 12 + (o % 4) * 3 + ci], src[(o * k * k + p) * 3 + ci]);
    }
    for (int c_w : {4, 6, 8, 13}) {
      for (int kk : {1, 3}) {
        // K is the number of weights per output channel.
        const int c_out = 8 * groups, kw = kk, kh = kk, K = kh * kw * c_w;
        std::vector<float> src(size_t(c_out) * K);
        for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
        std::vector<float> v8(src.size(), -1.0f), v8_3x3(src.size(), -1.0f);
        pack_weights_V8(src.data(), v8.data(), kw, kh, c_w, c_out);
        pack_weights_3x3_V8(src.data(), v8_3x3.data(), kw, kh, c_w, c_out);
        for (int o = 0; o < c_out; ++o)
          for (int ky = 0; ky < kh; ++ky)
            for (int kx = 0; kx < kw; ++kx)
              for (int ci = 0; ci < c_w; ++ci) {
                const float want = src[o * K + (ky * kw + kx) * c_w + ci];
                // V8 packing: blocks of 8 output channels, with the output channel innermost after
                // each (tap, input channel) pair.
                ASSERT_EQ(v8[(o / 8) * 8 * K + ((ky * kw + kx) * c_w + ci) * 8 + o % 8], want);
                // The 3x3 packing is checked only for input channels in whole groups of 4: the
                // first 12 of 13 and the first 4 of 6.
                if (ci < c_w / 4 * 4) {
                  // Within a block it orders by kernel row, then channel quad, then kernel column,
                  // with each 4 x 8 tile of 32 floats holding the quad's channels times the 8
                  // outputs.
                  ASSERT_EQ(v8_3x3[(o / 8) * 8 * K + ((ky * (c_w / 4) + ci / 4) * kw + kx) * 32 +
                                   (ci % 4) * 8 + o % 8],
                            want);
                }
              }
        // The V8 packing is a permutation: nothing lost, nothing twice.
        std::vector<float> sorted = v8;
        // src holds 0..n-1 in ascending order, so the sorted packing equals src only if each value
        // appears exactly once.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, src);
      }
    }
  }
}
