// Every backend of the table over the same convolution, pooling and
// element-wise cases against the shared references, each under its own
// conventions (data type, layout, empty windows, average divisor) as its row
// states them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "backends.h"
#include "case_rows.h"
#include "compare.h"
#include "geometry_gen.h"
#include "log_capture.h"
#include "opp_params.h"
#include "random_fill.h"
#include "ref_conv.h"
#include "ref_pool.h"

namespace conformance {
namespace {

using testsupport::conv_row;
using testsupport::kNCHW;
using testsupport::pool_row;
using testsupport::shape4;

// A case's label for the failure trace and the geometry it checks.
struct conv_case {
  std::string what;
  conv_geometry g;
};
struct pool_case {
  std::string what;
  pool_geometry g;
};

// The named rows come first, then drawn cases appended behind them.
std::vector<conv_case> conv_cases() {
  const conv_row rows[] = {
      conv_row("3x3 stride 2 stem on three channels")
          .input(3, 17, 15)
          .output_channels(8)
          .kernel(3)
          .stride(2)
          .pads(1),
      conv_row("1x1 expansion").input(16, 6, 7).output_channels(24),
      conv_row("1x1 projection, odd channels").input(21, 5, 5).output_channels(9),
      conv_row("depthwise 3x3").input(16, 9, 8).depthwise().kernel(3).pads(1),
      conv_row("depthwise 3x3 stride 2, bottom and right pads")
          .input(24, 9, 9)
          .depthwise()
          .kernel(3)
          .stride(2)
          .pads(0, 0, 1, 1),
      conv_row("dilated 3x3").input(8, 11, 10).output_channels(8).kernel(3).dilation(2).pads(2),
      conv_row("dilated depthwise 3x3").input(12, 10, 10).depthwise().kernel(3).dilation(2).pads(2),
      conv_row("5x1 column").input(6, 8, 7).output_channels(4).kernel(5, 1).pads(2, 0, 2, 0),
      conv_row("two images").batch(2).input(5, 6, 5).output_channels(7).kernel(3).pads(1),
  };
  std::vector<conv_case> all;
  for (const conv_row& r : rows) all.push_back({r.what(), r.geometry()});
  // Drawn dense cases have sizes up to 12 and channels up to 20; the depthwise draws below reuse
  // these limits.
  testsupport::conv_gen_options o;
  o.max_size = 12;
  o.max_channels = 20;
  o.kind = testsupport::conv_kind::dense;
  for (const conv_geometry& g : testsupport::conv_cases(11, 10, o)) all.push_back({"drawn dense", g});
  o.kind = testsupport::conv_kind::depthwise;
  for (const conv_geometry& g : testsupport::conv_cases(12, 8, o)) all.push_back({"drawn depthwise", g});
  return all;
}

// Named pooling rows, then drawn ones with sizes and channels up to 12.
std::vector<pool_case> pool_cases() {
  const pool_row rows[] = {
      pool_row("3x3 stride 2, pads 1").input(16, 13, 13).kernel(3).stride(2).pads(1),
      pool_row("5x5 stride 1, pads 2").input(8, 9, 9).kernel(5).stride(1).pads(2),
      pool_row("2x2 stride 2 on odd sizes, rounded up").input(5, 7, 9).kernel(2).stride(2).ceil(),
      pool_row("3x3 stride 2 rounded up, pads 1").input(6, 8, 10).kernel(3).stride(2).pads(1).ceil(),
      pool_row("first window wholly in the pads").input(2, 2, 2).kernel(2).stride(2).pads(2, 2, 0, 0),
      pool_row("two images").batch(2).input(3, 6, 6).kernel(3).stride(2).pads(1),
  };
  std::vector<pool_case> all;
  for (const pool_row& r : rows) all.push_back({r.what(), r.geometry()});
  testsupport::pool_gen_options o;
  o.max_size = 12;
  o.max_channels = 12;
  for (const pool_geometry& g : testsupport::pool_cases(21, 16, o)) all.push_back({"drawn", g});
  return all;
}

// The cases the backend computes; none would leave its row untested.
std::vector<conv_case> conv_cases_of(const backend& b) {
  // Without the non-empty check, a backend whose takes_conv accepts nothing would pass with no
  // case run; the failure prints its stated limits.
  std::vector<conv_case> taken;
  for (const conv_case& c : conv_cases())
    if (b.takes_conv(c.g)) taken.push_back(c);
  EXPECT_FALSE(taken.empty()) << b.limits;
  return taken;
}
std::vector<pool_case> pool_cases_of(const backend& b, bool average) {
  std::vector<pool_case> taken;
  for (const pool_case& c : pool_cases())
    if (b.takes_pool(c.g, average)) taken.push_back(c);
  EXPECT_FALSE(taken.empty()) << b.limits;
  return taken;
}

// `read` gives uint8 backends whole codes 0 to 255, so the truncating cast is exact for them.
std::vector<uint8_t> as_codes(const std::vector<double>& v) {
  std::vector<uint8_t> c;
  for (double x : v) c.push_back(static_cast<uint8_t>(x));
  return c;
}

class Conformance : public ::testing::TestWithParam<backend> {
 protected:
  // A GPU row is skipped only when no OpenCL platform exists; gpu_missing fails the test when one
  // exists but the backend cannot set up on it.
  void SetUp() override {
    if (gpu_missing(GetParam())) GTEST_SKIP() << "no OpenCL platform";
  }
};

enum class outcome { computed, refused };

// One convolution over random operands into a guarded output. `g` gives the
// operands' shapes and the reference's window, `p` the record the backend
// gets and `filters` its filter bank (both those of `g` for a sound layer).
// Computed: the reference's values and nothing written past the output.
// Refused: an error, an ERROR line, and the output and past it untouched.
void check_convolution(const backend& b, harness& h, std::mt19937& rng, const conv_geometry& g,
                       const opp_conv& p, const shape4& filters, outcome want) {
  const shape4 is{g.batch, g.in_c, g.in_h, g.in_w}, os{g.batch, g.out_c, g.out_h, g.out_w};
  const std::vector<uint8_t> x = testsupport::random_u8(rng, is.count());
  const std::vector<uint8_t> w = testsupport::random_u8(rng, filters.count());
  const std::vector<int32_t> bias = testsupport::random_i32(rng, size_t(g.out_c), -2000, 2000);

  // Outputs spread over the codes, a few reaching the clamps.
  const int taps = g.kernel_h * g.kernel_w * (g.in_c / g.group);
  // The output scale grows with the square root of the taps so that random sums spread over the
  // codes: 27 taps give (1/64)(1/128) x 5.196 x 40, about 0.0254 per code, around zero point 128.
  const testsupport::quant q{kDataScale * kWeightScale * std::sqrt(float(taps)) * 40.0f, 128};
  _vtensor_* in = h.data(is, x);
  _vtensor_* weight = h.weights(filters, w);
  _vtensor_* b_t = h.bias(bias);
  _vtensor_* out = h.guarded_output(os, q);
  // Captured before `run`, so lines from the set-up pass count too; a refusal needs one, and a
  // failed run dumps them.
  testsupport::LogCapture log;
  const int status =
      h.run([&](const char* name) { return b.entry.conv(name, h.ws(), in, out, weight, b_t, &p); });
  // A refusal must return nonzero, log an ERROR line, and leave both the sentinel-filled output
  // and its guard unchanged.
  if (want == outcome::refused) {
    EXPECT_NE(status, 0);
    EXPECT_GT(log.count("", 6), 0) << "no ERROR line";
    EXPECT_TRUE(h.untouched(out, true)) << "a refused layer wrote its output";
    return;
  }
  ASSERT_EQ(status, 0) << log.dump();
  // The output is expected to change here, so only the guard past it is checked.
  EXPECT_TRUE(h.untouched(out, false)) << "written past the output";

  std::vector<float> bias_real;
  // Int32 bias is in the accumulator's scale (kDataScale x kWeightScale), the same one
  // harness::bias states.
  for (int32_t v : bias) bias_real.push_back(float(v) * kDataScale * kWeightScale);
  std::vector<double> magnitude;
  // The reference reads the input permuted into the backend's layout but the weights in NCHW,
  // produces its output in the backend's layout and fills each output's magnitude for the float
  // tolerance.
  const std::vector<double> expected = testsupport::conv_ref(
      g, b.layout, testsupport::permute(reals(x, kDataScale, kDataZeroPoint), kNCHW, b.layout, is).data(),
      reals(w, kWeightScale, kWeightZeroPoint).data(), kNCHW, bias_real.data(), &magnitude);
  const std::vector<double> got = h.read(out);
  const testsupport::where at{os, b.layout};
  // uint8 outputs are compared with the unrounded code of the reference: with scale 0.025, a real
  // of 0.5 is 0.5 / 0.025 + 128 = 148, clamped to 0..255.
  if (b.type == data_type::u8) {
    std::vector<double> codes(expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      codes[i] = std::clamp(expected[i] / double(q.scale) + q.zero_point, 0.0, 255.0);
    EXPECT_TRUE(testsupport::within_codes(as_codes(got), codes, b.conv_tolerance.codes, at));
  } else {
    const tolerance& t = b.conv_tolerance;
    // The relative bound grows with the taps as the tolerance struct sets out, scaled per output
    // by its magnitude.
    EXPECT_TRUE(testsupport::near_values(got, expected, t.abs, t.rel_fixed + t.rel_per_tap * (taps + 3),
                                         &magnitude, at));
  }
}

// Output channels, then input channels per group (1 for depthwise), then the kernel.
shape4 filters_of(const conv_geometry& g) { return {g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w}; }

// One harness and one generator seeded 29 serve every case in turn, so a case's operands depend on
// all cases before it; adding or filtering a case changes the data of later ones.
void check_convolutions(const backend& b, const std::vector<conv_case>& cases, outcome want) {
  harness h(b);
  // A null workspace means the backend failed to set up.
  ASSERT_NE(h.ws(), nullptr);
  std::mt19937 rng(29);
  for (const conv_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ": " << c.g);
    check_convolution(b, h, rng, c.g, testsupport::conv_record(c.g), filters_of(c.g), want);
  }
}

TEST_P(Conformance, ConvolutionMatchesTheReference) {
  check_convolutions(GetParam(), conv_cases_of(GetParam()), outcome::computed);
}

// 1x1 stride-1 layers whose output is the top-left part of the grid, on
// channel counts that lead to each of the backends' 1x1 routes (wide and
// narrow output channel blocks, odd channels, depthwise, pads).
std::vector<conv_case> part_of_grid_cases() {
  const conv_row rows[] = {
      conv_row("fewer rows").input(8, 4, 4).output_channels(16).output(3, 4),
      conv_row("fewer columns").input(8, 4, 4).output_channels(16).output(4, 3),
      conv_row("fewer rows and columns").input(8, 4, 4).output_channels(16).output(3, 3),
      conv_row("fewer rows and columns, 4 pixels").input(8, 4, 4).output_channels(16).output(2, 2),
      conv_row("fewer rows, wide").input(16, 9, 12).output_channels(24).output(7, 12),
      conv_row("fewer columns, wide").input(16, 9, 12).output_channels(24).output(9, 8),
      conv_row("fewer rows and columns, wide").input(16, 9, 12).output_channels(24).output(6, 10),
      conv_row("4-channel blocks, fewer columns").input(6, 5, 7).output_channels(12).output(5, 6),
      conv_row("4-channel blocks, fewer rows and columns").input(8, 6, 6).output_channels(12).output(4, 5),
      conv_row("odd output channels, fewer rows").input(12, 6, 5).output_channels(7).output(4, 5),
      conv_row("odd channels, fewer rows and columns").input(5, 5, 6).output_channels(3).output(3, 4),
      conv_row("depthwise, fewer rows and columns").input(8, 5, 6).depthwise().output(4, 3),
      conv_row("pads 1, fewer rows and columns").input(8, 4, 5).output_channels(8).pads(1).output(5, 4),
      // Enough work for the threads to share.
      conv_row("fewer rows and columns, shared").input(32, 16, 20).output_channels(32).output(14, 18),
      conv_row("4-channel blocks, fewer rows and columns, shared")
          .input(32, 16, 20)
          .output_channels(20)
          .output(13, 17),
      conv_row("two images, fewer rows").batch(2).input(8, 4, 4).output_channels(16).output(3, 4),
      conv_row("two images, fewer columns").batch(2).input(6, 5, 7).output_channels(12).output(5, 6),
      conv_row("two images, fewer rows and columns, shared")
          .batch(2)
          .input(32, 16, 20)
          .output_channels(32)
          .output(15, 16),
      conv_row("two images, odd channels").batch(2).input(5, 5, 6).output_channels(3).output(3, 4),
  };
  std::vector<conv_case> all;
  for (const conv_row& r : rows) all.push_back({r.what(), r.geometry()});
  return all;
}

// No non-empty check here: a backend may take none of these shapes, and then nothing runs.
TEST_P(Conformance, OneByOneOutputSmallerThanTheGridIsComputedOrRefused) {
  const backend& b = GetParam();
  std::vector<conv_case> taken;
  for (const conv_case& c : part_of_grid_cases())
    if (b.takes_conv(c.g)) taken.push_back(c);
  // The row decides whether these layers must match the reference or be refused with nothing
  // written.
  check_convolutions(b, taken, b.computes_part_of_grid ? outcome::computed : outcome::refused);
}

// A filter bank that does not fit the record is refused before anything is
// written: 3x1 filters under a 3x3 record (pads 1 keep the 3x3 grid valid),
// and filters one input channel short. The GPU takes the window from the
// filters, so the 3x1 bank is a 3x1 layer there.
TEST_P(Conformance, FiltersThatDoNotFitTheRecordAreRefused) {
  const backend& b = GetParam();
  harness h(b);
  ASSERT_NE(h.ws(), nullptr);
  std::mt19937 rng(47);
  const conv_geometry g3x3 = conv_row("3x3").input(8, 6, 6).output_channels(8).kernel(3).pads(1).geometry();
  {
    SCOPED_TRACE("3x1 filters under a 3x3 record");
    // With pads 1 on both axes a 3x1 kernel makes 6 + 2 - 1 + 1 = 8 columns; forcing the 3x3
    // grid's 6 keeps the output shape the record gives, so only the filter bank disagrees.
    conv_geometry g3x1 = conv_row("3x1").input(8, 6, 6).output_channels(8).kernel(3, 1).pads(1).geometry();
    g3x1.out_w = g3x3.out_w;
    check_convolution(b, h, rng, g3x1, testsupport::conv_record(g3x3), filters_of(g3x1),
                      b.gpu ? outcome::computed : outcome::refused);
  }
  {
    SCOPED_TRACE("filters of 7 input channels under a record of 8");
    shape4 short_bank = filters_of(g3x3);
    // Filters of 7 input channels against an 8-channel input and record.
    short_bank.c -= 1;
    check_convolution(b, h, rng, g3x3, testsupport::conv_record(g3x3), short_bank, outcome::refused);
  }
}

// Input data of a pooling case: the reals, or the codes for uint8 backends,
// in the backend's layout.
template <typename F>
auto pool_input(const backend& b, const std::vector<uint8_t>& codes, const shape4& s, F&& with) {
  // uint8 backends' reference runs on the codes, float ones on the reals; both calls of `with`
  // must return the same type for `auto` to deduce one.
  if (b.type == data_type::u8) return with(testsupport::permute(codes, kNCHW, b.layout, s).data());
  return with(testsupport::permute(reals(codes, kDataScale, kDataZeroPoint), kNCHW, b.layout, s).data());
}

TEST_P(Conformance, MaxPoolingMatchesTheReference) {
  const backend& b = GetParam();
  harness h(b);
  ASSERT_NE(h.ws(), nullptr);
  std::mt19937 rng(31);
  for (const pool_case& c : pool_cases_of(b, false)) {
    const pool_geometry& g = c.g;
    SCOPED_TRACE(::testing::Message() << c.what << ": " << g);
    const shape4 is{g.batch, g.channels, g.in_h, g.in_w}, os{g.batch, g.channels, g.out_h, g.out_w};
    // Few distinct values, so that windows hold ties and the first maximum must win.
    const std::vector<uint8_t> x = testsupport::random_u8(rng, is.count(), 100, 140);
    testsupport::max_pool_result want =
        pool_input(b, x, is, [&](const auto* d) { return testsupport::max_pool_ref(g, b.layout, d); });
    _vtensor_* in = h.data(is, x);
    _vtensor_* out = h.output(os);
    // Only rows with `index` get an index tensor; the others receive null.
    _vtensor_* index = b.index ? h.index(os) : nullptr;
    const opp_pooling p = testsupport::pool_record(g);
    ASSERT_EQ(h.run([&](const char* name) { return b.entry.maxpool(name, h.ws(), in, out, index, &p); }), 0);
    const std::vector<double> got = h.read(out);
    // The reference marks windows with no input cell by a negative index; their value is whatever
    // the row says such a window gives.
    for (size_t i = 0; i < want.value.size(); ++i)
      if (want.index[i] < 0) want.value[i] = b.empty_max;
    EXPECT_TRUE(testsupport::same_values(got, want.value, {os, b.layout}));
    if (!index) continue;
    // The index is read from the host float buffer the backend fills.
    ASSERT_NE(index->host_f32, nullptr);
    const std::vector<float> got_index(index->host_f32, index->host_f32 + os.count());
    for (size_t i = 0; i < want.index.size(); ++i)
      if (want.index[i] < 0) want.index[i] = b.empty_index < 0 ? int64_t(got_index[i]) : b.empty_index;
    EXPECT_TRUE(testsupport::same_values(got_index, want.index, {os, b.layout}));
  }
}

TEST_P(Conformance, AveragePoolingMatchesTheReference) {
  const backend& b = GetParam();
  harness h(b);
  ASSERT_NE(h.ws(), nullptr);
  std::mt19937 rng(37);
  for (const pool_case& c : pool_cases_of(b, true)) {
    const pool_geometry& g = c.g;
    SCOPED_TRACE(::testing::Message() << c.what << ": " << g);
    const shape4 is{g.batch, g.channels, g.in_h, g.in_w}, os{g.batch, g.channels, g.out_h, g.out_w};
    const std::vector<uint8_t> x = testsupport::random_u8(rng, is.count());
    pool_geometry ref = g;
    // The reference's bottom and right pads are raised to at least the top and left ones (top 1,
    // bottom 0 becomes 1 and 1), while the backend still gets the record of `g`.
    if (b.raises_pads) {
      ref.pad_bottom = std::max(g.pad_bottom, g.pad_top);
      ref.pad_right = std::max(g.pad_right, g.pad_left);
    }
    std::vector<double> want = pool_input(
        b, x, is, [&](const auto* d) { return testsupport::avg_pool_ref(ref, b.layout, d, b.divisor); });
    for (double& v : want)
      if (std::isnan(v)) v = 0.0;  // no cell to divide by: 0
    _vtensor_* in = h.data(is, x);
    _vtensor_* out = h.output(os);
    const opp_pooling p = testsupport::pool_record(g);
    ASSERT_EQ(h.run([&](const char* name) { return b.entry.avgpool(name, h.ws(), in, out, &p); }), 0);
    const std::vector<double> got = h.read(out);
    const tolerance& t = b.avg_tolerance;
    // For uint8 the reference averages the codes themselves, so `want` is already in codes and
    // needs no conversion.
    if (b.type == data_type::u8)
      EXPECT_TRUE(testsupport::within_codes(as_codes(got), want, t.codes, {os, b.layout}));
    else
      EXPECT_TRUE(testsupport::near_values(got, want, t.abs, t.rel_fixed, nullptr, {os, b.layout}));
  }
}

// Inputs of the element-wise cases, each in its own quantisation; every
// real and every sum is exact in half.
const testsupport::quant kSumInputs[] = {{1.0f / 64, 128}, {1.0f / 32, 100}, {1.0f / 128, 140}};
const testsupport::quant kSumOutput{1.0f / 32, 128};
// Odd channel counts, a square block, and a single row of 17.
const shape4 kEltwiseShapes[] = {{1, 13, 5, 7}, {1, 16, 4, 4}, {1, 3, 1, 17}};

TEST_P(Conformance, ElementWiseSumMatchesTheReference) {
  const backend& b = GetParam();
  if (!b.entry.esum) GTEST_SKIP() << b.limits;
  harness h(b);
  ASSERT_NE(h.ws(), nullptr);
  std::mt19937 rng(41);
  for (const shape4& s : kEltwiseShapes) {
    // `i` indexes kSumInputs, so at most three inputs fit.
    for (size_t n : {2, 3}) {
      SCOPED_TRACE(::testing::Message() << n << " inputs of " << s);
      std::vector<_vtensor_*> inputs;
      std::vector<double> want(s.count(), 0.0);
      for (size_t i = 0; i < n; ++i) {
        const std::vector<uint8_t> x = testsupport::random_u8(rng, s.count());
        // The expected sum adds each input's reals in its own quantisation, already in the
        // backend's layout.
        const std::vector<float> r =
            testsupport::permute(reals(x, kSumInputs[i].scale, kSumInputs[i].zero_point), kNCHW, b.layout, s);
        for (size_t j = 0; j < want.size(); ++j) want[j] += r[j];
        inputs.push_back(h.data(s, x, kSumInputs[i]));
      }
      _vtensor_* out = h.output(s, kSumOutput);
      ASSERT_EQ(h.run([&](const char* name) { return b.entry.esum(name, h.ws(), inputs, out); }), 0);
      const std::vector<double> got = h.read(out);
      const tolerance& t = b.esum_tolerance;
      if (b.type == data_type::u8) {
        // The expected sum becomes an unrounded output code: a real of 1.0 is 1.0 x 32 + 128 =
        // 160, clamped to 0..255.
        for (double& v : want)
          v = std::clamp(v / double(kSumOutput.scale) + kSumOutput.zero_point, 0.0, 255.0);
        EXPECT_TRUE(testsupport::within_codes(as_codes(got), want, t.codes, {s, b.layout}));
      } else {
        EXPECT_TRUE(testsupport::near_values(got, want, t.abs, t.rel_fixed, nullptr, {s, b.layout}));
      }
    }
  }
}

// relu writes the input's quantisation, exact in every data type; reluma
// with a clip taken from the output's range requantises into that range.
TEST_P(Conformance, ReluAndClippedReluMatchTheReference) {
  const backend& b = GetParam();
  harness h(b);
  ASSERT_NE(h.ws(), nullptr);
  std::mt19937 rng(43);
  const testsupport::quant q{1.0f / 16, 128};  // -8 to 7.94: the clip at 6 is reached
  for (const shape4& s : kEltwiseShapes) {
    for (const bool clipped : {false, true}) {
      // Rows without reluma check relu only.
      if (clipped && !b.entry.reluma) continue;
      SCOPED_TRACE(::testing::Message() << (clipped ? "reluma 6 on " : "relu on ") << s);
      const std::vector<uint8_t> x = testsupport::random_u8(rng, s.count());
      std::vector<double> want;
      for (float r : testsupport::permute(reals(x, q.scale, q.zero_point), kNCHW, b.layout, s)) {
        const double v = std::max(double(r), 0.0);
        want.push_back(clipped ? std::min(v, 6.0) : v);
      }
      const bool by_range = clipped && b.clips_by_output_range;
      // Under the output-range clip the output becomes 6/255 per code with zero point 0, so code
      // 255 is 6.0 and a real of 3.0 is code 127.5.
      const testsupport::quant q_out = by_range ? testsupport::quant{6.0f / 255, 0} : q;
      if (b.type == data_type::u8)
        for (double& v : want) v = std::min(v / double(q_out.scale) + q_out.zero_point, 255.0);
      _vtensor_* in = h.data(s, x, q);
      _vtensor_* out = h.output(s, q_out);
      ASSERT_EQ(h.run([&](const char* name) {
        return clipped ? b.entry.reluma(name, h.ws(), in, out, 6.0f) : b.entry.relu(name, h.ws(), in, out);
      }),
                0);
      // Only the requantised clip gets a tolerance; relu and reluma in the input's quantisation
      // must match exactly.
      if (by_range)
        EXPECT_TRUE(
            testsupport::within_codes(as_codes(h.read(out)), want, b.requant_tolerance.codes, {s, b.layout}));
      else
        EXPECT_TRUE(testsupport::same_values(h.read(out), want, {s, b.layout}));
    }
  }
}

// One instantiation per table row; each row's name becomes the test name, so names must differ and
// be valid test-name characters.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<backend>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace conformance
