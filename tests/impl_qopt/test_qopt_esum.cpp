// Element-wise sum: the worked examples, the threaded two-input path against
// the serial element rule, any number of inputs, and refused operands.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qopt_eltwise.h"
#include "qopt_fixture.h"
#include "qopt_ops.h"
#include "ref_range_fit.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

// The fixture makes 1×n×1×1 NHWC uint8 tensors with a chosen scale and zero point, and `serial`
// recomputes the sum one element at a time from the constants `qopt_esum_make_plan` produces. Each
// test drives `qopt_ops_esum_nhwc` through the shared `ws` and checks one or more of the
// following: the output bytes against `serial` or a rounded real sum, how far `ws.call_index`
// advanced, what was logged, or that a refused call left the output untouched. The plan test
// instead compares the plan's multipliers, offset and shift with `classic_range_fit` results
// through `check_fit`.
class QoptEsum : public QoptTest {
 protected:
  _vtensor_* input(const std::vector<uint8_t>& v, float scale, int zp) {
    return tensors.u8({1, static_cast<int>(v.size()), 1, 1}, LAYOUT_NHWC, v, {scale, zp});
  }
  _vtensor_* output(int n, float scale, int zp) {
    return tensors.u8_output({1, n, 1, 1}, LAYOUT_NHWC, {scale, zp});
  }
  std::vector<uint8_t> bytes(int n) { return testsupport::random_u8(rng, n); }
  static std::vector<uint8_t> contents(_vtensor_* t) { return testsupport::read_u8(t, LAYOUT_NHWC); }
  // The element rule, one element at a time, from the plan.
  static std::vector<uint8_t> serial(const std::vector<std::vector<uint8_t>>& in,
                                     const std::vector<float>& scales, const std::vector<int32_t>& zps,
                                     float s_out, int z_out, size_t n) {
    // `M` has one slot more than there are inputs; `make_plan` fills it, and the loop below reads
    // only `M[0]` to `M[k-1]`.
    std::vector<int32_t> M(in.size() + 1);
    qopt_esum_plan plan;
    EXPECT_TRUE(qopt_esum_make_plan(scales.data(), zps.data(), static_cast<int>(in.size()), s_out, z_out,
                                    M.data(), &plan));
    std::vector<uint8_t> out(n);
    for (size_t j = 0; j < n; ++j) {
      // The accumulator is unsigned, so any overflow wraps modulo 2^32 instead of being undefined.
      // In the first worked case, 2^19·(138+148) = 143·2^20, so the shift by 20 gives 143 as long
      // as K lies in [0, 2^20).
      uint32_t acc = static_cast<uint32_t>(plan.K);
      for (size_t i = 0; i < in.size(); ++i) acc += static_cast<uint32_t>(M[i]) * in[i][j];
      // The cast to signed comes before the shift, so a wrapped accumulator reads as negative and
      // clamps to 0 rather than to 255.
      const int32_t v = static_cast<int32_t>(acc) >> plan.shift;
      out[j] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    return out;
  }
};

TEST_F(QoptEsum, WorkedExamples) {
  struct Case {
    std::vector<std::vector<uint8_t>> values;
    float s_in;
    int z_in;
    float s_out;
    int z_out;
    uint8_t want;
  };
  // Second case: one input with the output's own quantisation gives back its code. Third case:
  // 0.1·(1+2+3)/0.1 + 0 = 6. Fourth case: with no inputs the sum is real zero, so the result is
  // the output zero point 7.
  const Case cases[] = {
      {{{138}, {148}}, 0.1f, 128, 0.2f, 128, 143},
      {{{77}}, 0.05f, 10, 0.05f, 10, 77},
      {{{129}, {130}, {131}}, 0.1f, 128, 0.1f, 0, 6},
      {{}, 0.1f, 0, 0.1f, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.values.size() << " inputs");
    qopt_tensors in;
    for (const auto& v : c.values) in.push_back(input(v, c.s_in, c.z_in));
    _vtensor_* out = output(1, c.s_out, c.z_out);
    ASSERT_EQ(qopt_ops_esum_nhwc("sum", &ws, in, out), 0);
    EXPECT_EQ(out->host_u8[0], c.want);
    // After the call, the output's scale is the one it was created with.
    EXPECT_EQ(out->scale, c.s_out);
  }
  // The first example's plan: P = 2^23, shift 20, both multipliers 2^19.
  const float scales[2] = {0.1f, 0.1f};
  const int32_t zps[2] = {128, 128};
  int32_t M[2];
  qopt_esum_plan plan;
  ASSERT_TRUE(qopt_esum_make_plan(scales, zps, 2, 0.2f, 128, M, &plan));
  EXPECT_EQ(plan.shift, 20);
  EXPECT_EQ(M[0], 1 << 19);
  EXPECT_EQ(M[1], 1 << 19);
  // The plan's halvings count down from 30, so P = 2^23 means seven halvings.
  EXPECT_EQ(30 - plan.halvings, 23);
}

// Two-input sums whose exact value lies half way between two codes: the half
// folded into K rounds them up. Scales are powers of two, so every plan
// constant is exact and the rounding alone decides.
TEST_F(QoptEsum, SumsHalfWayBetweenCodesRoundUp) {
  struct Case {
    float s_a;
    int z_a, x_a;
    float s_b;
    int z_b, x_b;
    float s_out;
    int z_out;
    uint8_t want;
  };
  // Second case traced: 0.25·(131−128) = 0.75, divided by 0.5 gives 1.5, and adding 10 gives 11.5.
  const Case cases[] = {
      {0.25f, 0, 1, 0.25f, 0, 0, 0.5f, 0, 1},              // 0.5 -> 1
      {0.25f, 128, 131, 0.25f, 128, 128, 0.5f, 10, 12},    // 11.5 -> 12
      {0.5f, 0, 3, 0.25f, 0, 1, 0.5f, 0, 4},               // 3.5 -> 4
      {0.25f, 128, 127, 0.25f, 128, 128, 0.5f, 100, 100},  // 99.5 -> 100
      {0.25f, 128, 125, 0.25f, 128, 128, 0.5f, 100, 99},   // 98.5 -> 99
      {0.125f, 200, 201, 0.125f, 7, 7, 0.25f, 0, 1},       // 0.5 -> 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.want));
    qopt_tensors in{input({static_cast<uint8_t>(c.x_a)}, c.s_a, c.z_a),
                    input({static_cast<uint8_t>(c.x_b)}, c.s_b, c.z_b)};
    _vtensor_* out = output(1, c.s_out, c.z_out);
    ASSERT_EQ(qopt_ops_esum_nhwc("sum", &ws, in, out), 0);
    EXPECT_EQ(out->host_u8[0], c.want);
  }
}

// Random plans against the integer plan written out step by step: its
// integers wherever no sum can leave 32 bits, widened ones only where one
// would.
TEST_F(QoptEsum, PlanKeepsTheStepIntegersUnlessASumWouldWrap) {
  using namespace testsupport;
  std::mt19937 gen(61);
  std::uniform_real_distribution<float> log_scale(-3.0f, 0.0f);
  int classic = 0, widened = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    // Odd trials always use two inputs, and even trials use one to eight inputs.
    const int k = trial % 2 ? 2 : 1 + gen() % 8;
    std::vector<float> scales(k);
    std::vector<int32_t> zps(k);
    float S = 0.0f, Z = 0.0f;
    for (int i = 0; i < k; ++i) {
      scales[i] = std::pow(10.0f, log_scale(gen));
      zps[i] = gen() % 256;
      const float z = static_cast<float>(zps[i]);
      // `S` collects Σ s_i·(256 − z_i) and `Z` collects −Σ s_i·z_i, each term as one fused
      // multiply-add.
      S += std::fma(-z, scales[i], scales[i] * 256.0f);
      Z = std::fma(-scales[i], z, Z);
    }
    const float s_out = std::pow(10.0f, log_scale(gen));
    const int z_out = gen() % 256;
    // `T` is the output zero point in real units plus half an output step, the half that turns the
    // final truncating shift into rounding.
    const float T = s_out * static_cast<float>(z_out) + 0.5f * s_out;
    const float offset = Z + T;
    const classic_fit steps = classic_range_fit<float>(scales, offset, s_out, S + T, false, -1);
    // The lowest sum has every input at 0: the offset itself.
    const classic_fit wide =
        classic_range_fit<float>(scales, offset, s_out, std::max(S + T, -offset), false, -1);
    // The fields are filled in order as multipliers, offset and shift, taken from what `make_plan`
    // wrote.
    fitted got{std::vector<int32_t>(k), 0, 0};
    qopt_esum_plan plan;
    ASSERT_TRUE(qopt_esum_make_plan(scales.data(), zps.data(), k, s_out, z_out, got.mult.data(), &plan));
    got.offset = plan.K;
    got.shift = plan.shift;
    fit_kind kind;
    // Each input code ranges over [0, 255]. An empty string means the plan matched one of the two
    // fits, and `kind` says which one.
    ASSERT_EQ(check_fit(got, steps, wide, {std::vector<int64_t>(k, 0), std::vector<int64_t>(k, 255)}, &kind),
              "")
        << trial;
    classic += kind == fit_kind::classic;
    widened += kind == fit_kind::widened;
  }
  // Both thresholds must be met, so each branch of the plan is exercised across the 6000 trials.
  EXPECT_GT(classic, 3000);
  EXPECT_GT(widened, 10);
}

TEST_F(QoptEsum, TwoInputsThreadedEqualTheSerialRule) {
  // The sizes sit either side of 16, and the thread counts include some larger than the element
  // count.
  for (int n : {1, 15, 16, 17, 37, 1000}) {
    for (int threads : {1, 4, 64}) {
      SCOPED_TRACE(::testing::Message() << "N " << n << " threads " << threads);
      ws.nthread = threads;
      const std::vector<uint8_t> a = bytes(n), b = bytes(n);
      const float sa = uniform_f(0.01f, 0.1f), sb = uniform_f(0.01f, 0.1f), so = uniform_f(0.02f, 0.2f);
      const int za = uniform(0, 255), zb = uniform(0, 255), zo = uniform(0, 255);
      qopt_tensors in{input(a, sa, za), input(b, sb, zb)};
      _vtensor_* out = output(n, so, zo);
      ws.call_index = 0;
      ASSERT_EQ(qopt_ops_esum_nhwc("sum", &ws, in, out), 0);
      // Two inputs advance `ws.call_index` by two, whereas the counts in `AnyNumberOfInputs`
      // advance it by one.
      EXPECT_EQ(ws.call_index, 2);
      EXPECT_TRUE(testsupport::same_values(contents(out), serial({a, b}, {sa, sb}, {za, zb}, so, zo, n)));
      // Within one code of the real sum.
      for (int j = 0; j < n; ++j) {
        // This is the real-valued sum requantised to the output, before rounding and clamping.
        const double real = (sa * (a[j] - za) + sb * (b[j] - zb)) / so + zo;
        const double want = std::min(255.0, std::max(0.0, std::floor(real + 0.5)));
        ASSERT_LE(std::fabs(out->host_u8[j] - want), 1.0) << j;
      }
    }
  }
}

// More than eight inputs: the line stays, the sum follows the element rule.
TEST_F(QoptEsum, AnyNumberOfInputs) {
  for (int k : {1, 3, 8, 9, 12}) {
    SCOPED_TRACE(k);
    std::vector<std::vector<uint8_t>> values;
    std::vector<float> scales;
    std::vector<int32_t> zps;
    qopt_tensors in;
    for (int i = 0; i < k; ++i) {
      values.push_back(bytes(37));
      scales.push_back(uniform_f(0.005f, 0.05f));
      zps.push_back(uniform(0, 255));
      in.push_back(input(values.back(), scales.back(), zps.back()));
    }
    _vtensor_* out = output(37, 0.3f, 100);
    LogCapture log;
    ws.call_index = 0;
    ASSERT_EQ(qopt_ops_esum_nhwc("sum", &ws, in, out), 0);
    EXPECT_EQ(ws.call_index, 1);
    // The message is logged exactly when there are more than eight inputs, yet the call still
    // succeeds and matches `serial`.
    EXPECT_EQ(log.contains("num is too large, " + std::to_string(k)), k > 8);
    EXPECT_TRUE(testsupport::same_values(contents(out), serial(values, scales, zps, 0.3f, 100, 37)));
  }
}

TEST_F(QoptEsum, RefusedOperandsLeaveTheOutputUntouched) {
  // The second input has 15 elements against 16, which is the first refusal.
  _vtensor_* a = input(bytes(16), 0.1f, 3);
  _vtensor_* b = input(bytes(15), 0.1f, 3);
  _vtensor_* out = output(16, 0.1f, 0);
  LogCapture log;
  qopt_tensors short_input{a, b};
  EXPECT_EQ(qopt_ops_esum_nhwc("sum", &ws, short_input, out), ERR_QOPT_PARAM);
  qopt_tensors missing{a, nullptr, a};
  EXPECT_EQ(qopt_ops_esum_nhwc("sum", &ws, missing, out), ERR_QOPT_PARAM);
  qopt_tensors fine{a, a};
  // The inputs are valid here, so only the output's `next_scale`, first zero and then negative,
  // causes the refusal.
  out->next_scale = 0.0f;
  EXPECT_EQ(qopt_ops_esum_nhwc("sum", &ws, fine, out), ERR_QOPT_PARAM);
  out->next_scale = -0.1f;
  EXPECT_EQ(qopt_ops_esum_nhwc("sum", &ws, fine, out), ERR_QOPT_PARAM);
  // None of the four refused calls may have written the output.
  EXPECT_TRUE(untouched(out));
}

TEST_F(QoptEsum, SetUpPassTouchesNothing) {
  _vtensor_* a = input(bytes(8), 0.1f, 3);
  _vtensor_* out = output(8, 0.2f, 9);
  qopt_tensors in{a, a};
  // With `prepare_run` set, the call counts once and returns 0 without writing data.
  ws.prepare_run = true;
  ws.call_index = 0;
  EXPECT_EQ(qopt_ops_esum_nhwc("sum", &ws, in, out), 0);
  EXPECT_EQ(ws.call_index, 1);
  EXPECT_TRUE(untouched(out));
  // The requested zero point 9 is not copied into `zero_point` during this pass.
  EXPECT_EQ(out->zero_point, 0);
}

}  // namespace
