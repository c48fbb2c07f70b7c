// Quantised element-wise operators with integer plans: prelu, power, the
// lookup table, per-channel scale, the element-wise product and the
// broadcasting multiply, against real-valued definitions (within one code)
// and their own integer formulas (exactly).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "log_capture.h"
#include "opp_params.h"
#include "qopt_eltwise.h"
#include "qopt_fixture.h"
#include "qopt_ops.h"
#include "zest_log.h"

namespace {

using testsupport::same_values;
using testsupport::within_codes;

// Rounds half up by flooring real/s_out + z_out + 0.5, then clamps to the uint8 range. For
// example, a real value of 0 with zero point 90 gives code 90, and anything past 255 saturates to
// 255.
double quantized(double real, float s_out, int z_out) {
  return std::min(255.0, std::max(0.0, std::floor(real / s_out + z_out + 0.5)));
}

class QoptEltwise : public QoptTest {
 protected:
  // Fills n bytes with i % 256, so inputs longer than 256 wrap round to code 0 again.
  std::vector<uint8_t> codes(int n) {
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 256);
    return v;
  }
};

// Slopes 0, 1 and 0.25 (and a negative one), one per channel, over every code.
TEST_F(QoptEltwise, PreluEveryCodePerChannel) {
  // The order matches the channel index. With NHWC the channel is innermost, so element i belongs
  // to channel i % 4, and channel 0 carries the zero slope.
  const std::vector<float> slopes{0.0f, 1.0f, 0.25f, -0.5f};
  const std::vector<uint8_t> in_codes = codes(256 * 4);
  // Repeats the whole check with one and with three threads. Fresh tensors are made on each pass,
  // so both runs are compared against the same real-valued reference.
  for (int threads : {1, 3}) {
    ws.nthread = threads;
    _vtensor_* in = tensors.u8({1, 4, 16, 16}, LAYOUT_NHWC, in_codes, {0.05f, 100});
    _vtensor_* out = tensors.u8_output({1, 4, 16, 16}, LAYOUT_NHWC, {0.04f, 90});
    _vtensor_* slope = tensors.f32({1, 4, 1, 1}, LAYOUT_NCHW, slopes);
    ASSERT_EQ(qopt_ops_prelu_nhwc("prelu", &ws, in, out, slope), 0);
    const std::vector<uint8_t> got = testsupport::read_u8(out, LAYOUT_NHWC);
    std::vector<double> real(got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const double x = 0.05 * (in_codes[i] - 100);
      // Prelu passes non-negative reals through and multiplies negative ones by the channel's
      // slope. The result is then requantised to the output's scale 0.04 and zero point 90.
      real[i] = quantized(x >= 0 ? x : slopes[i % 4] * x, 0.04f, 90);
    }
    EXPECT_TRUE(within_codes(got, real, 1));
    // Slope 0: every code at or below the zero point gives the code of 0.
    for (size_t i = 0; i < got.size(); i += 4) {
      // With input zero point 100, a code at or below 100 means x <= 0. Slope 0 then yields
      // exactly 0, which quantises to the output zero point 90 with no rounding slack.
      if (in_codes[i] <= 100) {
        EXPECT_EQ(got[i], 90) << i;
      }
    }
    // The output must keep the zero point it was created with; the operator must not rewrite it.
    EXPECT_EQ(out->zero_point, 90);
  }
}

TEST_F(QoptEltwise, PowerAndItsRefusal) {
  const std::vector<uint8_t> c = codes(256);
  _vtensor_* in = tensors.u8({1, 256, 1, 1}, LAYOUT_NHWC, c, {0.1f, 20});
  _vtensor_* same = tensors.u8_output({1, 256, 1, 1}, LAYOUT_NHWC, {0.1f, 20});
  // Judging by the affine case below, the three fields act as multiplier, offset and exponent.
  // With equal input and output quantisation, the identity must reproduce every code byte for
  // byte.
  const opp_power identity{1.0f, 0.0f, 1.0f};
  ASSERT_EQ(qopt_ops_power_nhwc("power", &ws, in, same, &identity), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(same, LAYOUT_NHWC), c));

  _vtensor_* out = tensors.u8_output({1, 256, 1, 1}, LAYOUT_NHWC, {0.3f, 100});
  // Computes 1.5 - 2x on a different output quantisation. At q = 20 (real 0) the expected code is
  // floor(1.5/0.3 + 100 + 0.5) = 105.
  const opp_power affine{-2.0f, 1.5f, 1.0f};
  ASSERT_EQ(qopt_ops_power_nhwc("power", &ws, in, out, &affine), 0);
  std::vector<double> real(256);
  for (int q = 0; q < 256; ++q) real[q] = quantized(1.5 - 2.0 * 0.1 * (q - 20), 0.3f, 100);
  EXPECT_TRUE(within_codes(testsupport::read_u8(out, LAYOUT_NHWC), real, 1));

  _vtensor_* square = tensors.u8_output({1, 256, 1, 1}, LAYOUT_NHWC, {0.3f, 100});
  const opp_power squared{1.0f, 0.0f, 2.0f};
  testsupport::LogCapture log;
  // Exponent 2 has no integer plan, so the call fails with ERR_QOPT_PARAM and logs the power. The
  // output buffer must stay as it was.
  EXPECT_EQ(qopt_ops_power_nhwc("power", &ws, in, square, &squared), ERR_QOPT_PARAM);
  EXPECT_TRUE(log.contains("power 2"));
  EXPECT_TRUE(untouched(square));
}

TEST_F(QoptEltwise, LookupTableAndScale) {
  std::vector<uint8_t> map(256);
  // A reversing table, code i maps to 255 - i. Each output byte must be exactly the table entry at
  // the input code, whatever the output quantisation says.
  for (int i = 0; i < 256; ++i) map[i] = static_cast<uint8_t>(255 - i);
  const std::vector<uint8_t> c = testsupport::random_u8(rng, 60);
  _vtensor_* in = tensors.u8({1, 3, 4, 5}, LAYOUT_NHWC, c, {0.1f, 20});
  _vtensor_* out = tensors.u8_output({1, 3, 4, 5}, LAYOUT_NHWC, {0.2f, 1});
  _vtensor_* table = tensors.u8({1, 256, 1, 1}, LAYOUT_NCHW, map);
  ASSERT_EQ(qopt_ops_nolinear_map_nhwc("map", &ws, in, out, "m", table), 0);
  std::vector<uint8_t> want(60);
  for (int i = 0; i < 60; ++i) want[i] = map[c[i]];
  EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), want));
  // A table with only 255 entries cannot cover every uint8 code, so it is refused and the output
  // stays untouched.
  _vtensor_* short_table = tensors.u8({1, 255, 1, 1}, LAYOUT_NCHW, std::vector<uint8_t>(255));
  _vtensor_* untouched_out = tensors.u8_output({1, 3, 4, 5}, LAYOUT_NHWC);
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_nolinear_map_nhwc("map", &ws, in, untouched_out, "m", short_table), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(untouched_out));

  // Per-channel y = f_c x + b_c, and without a bias tensor b_c = 0.
  const std::vector<float> f{0.5f, -1.0f, 2.0f}, b{0.3f, 1.0f, -0.7f};
  for (bool with_bias : {true, false}) {
    _vtensor_* scaled = tensors.u8_output({1, 3, 4, 5}, LAYOUT_NHWC, {0.05f, 128});
    ASSERT_EQ(qopt_ops_scale_nhwc("scale", &ws, in, scaled, tensors.f32({1, 3, 1, 1}, LAYOUT_NCHW, f),
                                  with_bias ? tensors.f32({1, 3, 1, 1}, LAYOUT_NCHW, b) : nullptr),
              0);
    std::vector<double> real(60);
    // NHWC with three channels puts element i in channel i % 3. The input is dequantised with
    // scale 0.1 and zero point 20 before the channel's factor and optional bias are applied.
    for (int i = 0; i < 60; ++i)
      real[i] = quantized(f[i % 3] * 0.1 * (c[i] - 20) + (with_bias ? b[i % 3] : 0), 0.05f, 128);
    EXPECT_TRUE(within_codes(testsupport::read_u8(scaled, LAYOUT_NHWC), real, 1)) << with_bias;
  }
}

TEST_F(QoptEltwise, ProductWorkedExamples) {
  struct Case {
    float s;
    int z;
    uint8_t a, b;
    float s_out;
    int z_out;
    uint8_t want;
  };
  // Expected codes traced by hand. 0.02*100 * 0.02*50 = 2, and 2/0.01 = 200. (118-128)*0.1 *
  // (148-128)*0.1 = -2, /0.05 = -40, +128 = 88; with zero point 0 the -40 clamps to 0. 12.7^2/0.05
  // is about 3226, which clamps to 255. 3.5*4.5/0.25 + 3 = 66.
  const Case cases[] = {
      {0.02f, 0, 100, 50, 0.01f, 0, 200}, {0.1f, 128, 118, 148, 0.05f, 128, 88},
      {0.1f, 128, 118, 148, 0.05f, 0, 0}, {0.1f, 128, 255, 255, 0.05f, 0, 255},
      {0.5f, 0, 7, 9, 0.25f, 3, 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.a) << " x " << int(c.b));
    qopt_tensors in{tensors.u8({1, 1, 1, 1}, LAYOUT_NHWC, {c.a}, {c.s, c.z}),
                    tensors.u8({1, 1, 1, 1}, LAYOUT_NHWC, {c.b}, {c.s, c.z})};
    _vtensor_* out = tensors.u8_output({1, 1, 1, 1}, LAYOUT_NHWC, {c.s_out, c.z_out});
    ASSERT_EQ(qopt_ops_emul_nhwc("emul", &ws, in, out), 0);
    EXPECT_EQ(out->host_u8[0], c.want);
  }
  // Checks the plan itself as well as its output. With scales 0.02, 0.02 and 0.01 the factor
  // sa*sb/so is 0.04, and 5243/2^17 is about 0.04. K0 equals 2^16, half of 2^17.
  qopt_product_plan plan;
  ASSERT_TRUE(qopt_product_make_plan(0.02f, 0, 0.02f, 0, 0.01f, 0, &plan));
  EXPECT_EQ(plan.shift, 17);
  EXPECT_EQ(plan.M1, 5243);
  EXPECT_EQ(plan.K0, 65536);
  // Here sa*sb/so is exactly 1, and the shift chosen for it is 11.
  ASSERT_TRUE(qopt_product_make_plan(0.5f, 0, 0.5f, 0, 0.25f, 3, &plan));
  EXPECT_EQ(plan.shift, 11);
}

// Random quantisations and sizes 0..40 (vector heads and tails): within one
// code of the real product.
TEST_F(QoptEltwise, ProductOverRandomQuantisations) {
  // Each size draws its own scales and zero points, so the sizes also vary the quantisation. The
  // comparison allows one code of error against the double-precision product.
  for (int n = 1; n <= 40; ++n) {
    const float sa = uniform_f(0.005f, 0.1f), sb = uniform_f(0.005f, 0.1f), so = uniform_f(0.005f, 0.5f);
    const int za = uniform(0, 255), zb = uniform(0, 255), zo = uniform(0, 255);
    const std::vector<uint8_t> a = testsupport::random_u8(rng, n), b = testsupport::random_u8(rng, n);
    qopt_tensors in{tensors.u8({1, n, 1, 1}, LAYOUT_NHWC, a, {sa, za}),
                    tensors.u8({1, n, 1, 1}, LAYOUT_NHWC, b, {sb, zb})};
    _vtensor_* out = tensors.u8_output({1, n, 1, 1}, LAYOUT_NHWC, {so, zo});
    ASSERT_EQ(qopt_ops_emul_nhwc("emul", &ws, in, out), 0);
    std::vector<double> real(n);
    for (int i = 0; i < n; ++i) real[i] = quantized(double(sa) * (a[i] - za) * sb * (b[i] - zb), so, zo);
    EXPECT_TRUE(within_codes(testsupport::read_u8(out, LAYOUT_NHWC), real, 1)) << n;
  }
}

// The planar form on NCHW copies of the inputs gives the interleaved form's
// bytes in NCHW order, counts the call once and leaves the output planar.
TEST_F(QoptEltwise, PlanarProductEqualsTheInterleavedOne) {
  const testsupport::shape4 shape{2, 3, 4, 5};
  const std::vector<uint8_t> a = testsupport::random_u8(rng, 120), b = testsupport::random_u8(rng, 120);
  qopt_tensors nhwc{tensors.u8(shape, LAYOUT_NHWC, a, {0.03f, 120}),
                    tensors.u8(shape, LAYOUT_NHWC, b, {0.02f, 7})};
  _vtensor_* out_nhwc = tensors.u8_output(shape, LAYOUT_NHWC, {0.04f, 100});
  ASSERT_EQ(qopt_ops_emul_nhwc("emul", &ws, nhwc, out_nhwc), 0);
  // The NCHW inputs hold the same element values as the NHWC ones, reordered, with identical
  // quantisation. The planar call must therefore produce the same elements.
  qopt_tensors nchw{tensors.u8(shape, LAYOUT_NCHW, testsupport::read_u8(nhwc[0], LAYOUT_NCHW), {0.03f, 120}),
                    tensors.u8(shape, LAYOUT_NCHW, testsupport::read_u8(nhwc[1], LAYOUT_NCHW), {0.02f, 7})};
  // The output is created NHWC on purpose. After the planar call it must report NCHW, keep scale
  // 0.04 and zero point 100, and the call index must advance by exactly one.
  _vtensor_* out = tensors.u8_output(shape, LAYOUT_NHWC, {0.04f, 100});
  ws.call_index = 0;
  ASSERT_EQ(qopt_ops_emul("emul", &ws, nchw, out), 0);
  EXPECT_EQ(ws.call_index, 1);
  EXPECT_EQ(out->layout, LAYOUT_NCHW);
  EXPECT_TRUE(
      same_values(testsupport::read_u8(out, LAYOUT_NCHW), testsupport::read_u8(out_nhwc, LAYOUT_NCHW)));
  EXPECT_EQ(out->scale, 0.04f);
  EXPECT_EQ(out->zero_point, 100);
  // A bound that needs 31 halvings leaves no multiplier bit: reported, and the
  // product still computed.
  testsupport::LogCapture log;
  // The real product is 200*100 * 100*100 = 2e8. Divided by the output scale 1e6 that gives code
  // 200, even though the plan logs that no multiplier bit is left.
  qopt_tensors big{tensors.u8({1, 1, 1, 1}, LAYOUT_NCHW, {200}, {100.0f, 0}),
                   tensors.u8({1, 1, 1, 1}, LAYOUT_NCHW, {100}, {100.0f, 0})};
  _vtensor_* wide = tensors.u8_output({1, 1, 1, 1}, LAYOUT_NCHW, {1e6f, 0});
  ASSERT_EQ(qopt_ops_emul("emul", &ws, big, wide), 0);
  EXPECT_TRUE(log.contains("0(multiper_bit)"));
  EXPECT_EQ(wide->host_u8[0], 200);
}

TEST_F(QoptEltwise, MultiplyBroadcastsAndHandsEqualShapesToTheProduct) {
  const std::vector<uint8_t> full = testsupport::random_u8(rng, 2 * 3 * 4 * 5);
  const std::vector<uint8_t> per_channel = testsupport::random_u8(rng, 3);
  // The factor f has one value per channel, shape {1,3,1,1}, with its own quantisation. Each
  // element of x is multiplied by its channel's f code minus 10, times 0.01.
  _vtensor_* x = tensors.u8({2, 3, 4, 5}, LAYOUT_NHWC, full, {0.05f, 100});
  _vtensor_* f = tensors.u8({1, 3, 1, 1}, LAYOUT_NHWC, per_channel, {0.01f, 10});
  for (bool factor_first : {true, false}) {
    // Runs with both operand orders; the broadcast must give the same result whichever side the
    // smaller tensor is on.
    qopt_tensors in = factor_first ? qopt_tensors{f, x} : qopt_tensors{x, f};
    _vtensor_* out = tensors.u8_output({2, 3, 4, 5}, LAYOUT_NHWC, {0.02f, 128});
    ws.call_index = 0;
    ASSERT_EQ(qopt_ops_mul_nhwc("mul", &ws, in, out), 0);
    // A broadcast multiply counts as a single call.
    EXPECT_EQ(ws.call_index, 1);
    std::vector<double> real(full.size());
    for (size_t i = 0; i < full.size(); ++i) {
      real[i] = quantized(0.05 * (full[i] - 100) * 0.01 * (per_channel[i % 3] - 10), 0.02f, 128);
    }
    EXPECT_TRUE(within_codes(testsupport::read_u8(out, LAYOUT_NHWC), real, 1)) << factor_first;
  }
  // One channel broadcast over all three.
  _vtensor_* one = tensors.u8({1, 1, 1, 1}, LAYOUT_NHWC, {200}, {0.01f, 10});
  qopt_tensors single{one, x};
  _vtensor_* out = tensors.u8_output({2, 3, 4, 5}, LAYOUT_NHWC, {0.02f, 128});
  ASSERT_EQ(qopt_ops_mul_nhwc("mul", &ws, single, out), 0);
  std::vector<double> real(full.size());
  // The lone code 200 minus zero point 10 is 190, applied to every element of x.
  for (size_t i = 0; i < full.size(); ++i)
    real[i] = quantized(0.05 * (full[i] - 100) * 0.01 * 190, 0.02f, 128);
  EXPECT_TRUE(within_codes(testsupport::read_u8(out, LAYOUT_NHWC), real, 1));
  // Equal shapes: the element-wise product, counted again.
  qopt_tensors pair{x, x};
  _vtensor_* sq = tensors.u8_output({2, 3, 4, 5}, LAYOUT_NHWC, {0.02f, 0});
  ws.call_index = 0;
  ASSERT_EQ(qopt_ops_mul_nhwc("mul", &ws, pair, sq), 0);
  // Equal shapes are handed on to the element-wise product. The product counts a call of its own,
  // so the index ends at 2 rather than 1.
  EXPECT_EQ(ws.call_index, 2);
}

// Log readers find the multiply's two range lines by the entry's documented
// signature and line numbers.
TEST_F(QoptEltwise, MultiplyRangeLinesCarryTheDocumentedLocation) {
  // The expected log suffix: operator tag, full signature and a location number. Each row appends
  // its own number and the closing bracket.
  const std::string entry =
      "[qopt_mul|int qopt_ops_mul_nhwc(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_*)|";
  struct Row {
    const char* what;
    float scale, out_scale;
    std::string line;
  };
  // Two setups, one per range line. The first uses scale 1 against output scale 1/8192 (the
  // unit-divisor case); the second uses scale 100 against 1e6 (the no-multiplier-bit case).
  const Row rows[] = {
      {"unit divisor", 1.0f, 1.0f / 8192, "1(e32a) is biger than 1(e32)" + entry + "201]"},
      {"no multiplier bit", 100.0f, 1e6f, "1(1) is biger than 0(multiper_bit)" + entry + "183]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    _vtensor_* x = tensors.u8({1, 2, 1, 2}, LAYOUT_NHWC, {0, 1, 2, 3}, {r.scale, 0});
    _vtensor_* f = tensors.u8({1, 2, 1, 1}, LAYOUT_NHWC, {0, 1}, {r.scale, 0});
    qopt_tensors in{x, f};
    _vtensor_* out = tensors.u8_output({1, 2, 1, 2}, LAYOUT_NHWC, {r.out_scale, 0});
    testsupport::LogCapture log;
    ASSERT_EQ(qopt_ops_mul_nhwc("mul", &ws, in, out), 0);
    // Exactly one matching line is required per setup, so a repeated or missing report fails. The
    // log is dumped on failure.
    EXPECT_EQ(log.count(r.line, 6), 1) << log.dump();
  }
}

// An output scale so fine that the multiply's divisor rounds to 1 is
// reported, and the rounding half is kept: a zero product gives the zero point.
TEST_F(QoptEltwise, MultiplyReportsAUnitDivisor) {
  // In NHWC with two channels the four codes 0,1,2,3 fall in channels 0,1,0,1. Multiplied by the
  // per-channel factors 0 and 1, the products are 0, 1, 0, 3.
  _vtensor_* x = tensors.u8({1, 2, 1, 2}, LAYOUT_NHWC, {0, 1, 2, 3}, {1.0f, 0});
  _vtensor_* f = tensors.u8({1, 2, 1, 1}, LAYOUT_NHWC, {0, 1}, {1.0f, 0});
  qopt_tensors in{x, f};
  _vtensor_* out = tensors.u8_output({1, 2, 1, 2}, LAYOUT_NHWC, {1.0f / 8192, 0});
  testsupport::LogCapture log;
  ASSERT_EQ(qopt_ops_mul_nhwc("mul", &ws, in, out), 0);
  EXPECT_TRUE(log.contains("1(e32a) is biger than 1(e32)", 6)) << log.dump();
  // Divided by 1/8192, the nonzero products 1 and 3 saturate to 255, and the zero products land
  // exactly on zero point 0.
  EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), std::vector<uint8_t>{0, 255, 0, 255}));
  // A coarser output scale logs nothing of the kind.
  log.clear();
  // At 1/16 the products map to codes 16 and 48, and the divisor is not reduced to 1.
  _vtensor_* coarse = tensors.u8_output({1, 2, 1, 2}, LAYOUT_NHWC, {1.0f / 16, 0});
  ASSERT_EQ(qopt_ops_mul_nhwc("mul", &ws, in, coarse), 0);
  EXPECT_FALSE(log.contains("(e32)"));
}

TEST_F(QoptEltwise, RefusedProductsLeaveTheOutputUntouched) {
  _vtensor_* a = tensors.u8({1, 4, 1, 1}, LAYOUT_NHWC, {1, 2, 3, 4}, {0.1f, 0});
  _vtensor_* b = tensors.u8({1, 3, 1, 1}, LAYOUT_NHWC, {1, 2, 3}, {0.1f, 0});
  _vtensor_* out = tensors.u8_output({1, 4, 1, 1}, LAYOUT_NHWC, {0.1f, 0});
  testsupport::LogCapture log;
  // Three inputs fail the two-input check. Mismatched shapes 4 vs 3 are refused by both the
  // element-wise product and the broadcasting multiply.
  qopt_tensors three{a, a, a}, mismatch{a, b};
  EXPECT_EQ(qopt_ops_emul_nhwc("emul", &ws, three, out), ERR_QOPT_PARAM);
  EXPECT_TRUE(log.contains("input.size()==2"));
  EXPECT_EQ(qopt_ops_emul_nhwc("emul", &ws, mismatch, out), ERR_QOPT_PARAM);
  EXPECT_EQ(qopt_ops_mul_nhwc("mul", &ws, mismatch, out), ERR_QOPT_PARAM);
  qopt_tensors fine{a, a};
  // A zero next_scale on the output is refused even for matching inputs.
  out->next_scale = 0.0f;
  EXPECT_EQ(qopt_ops_emul_nhwc("emul", &ws, fine, out), ERR_QOPT_PARAM);
  // None of the refused calls above may have written to the shared output.
  EXPECT_TRUE(untouched(out));
}

}  // namespace
