// Quantised relu and reluma: every code for a table of quantisations against
// the real-valued definition and the integer formula, in place and not, at
// several thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "log_capture.h"
#include "qopt_eltwise.h"
#include "qopt_fixture.h"
#include "qopt_ops.h"
#include "zest_log.h"

namespace {

using testsupport::same_values;

class QoptRelu : public QoptTest {
 protected:
  std::vector<uint8_t> all_codes() {
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
  }
};

TEST_F(QoptRelu, WorkedExample) {
  _vtensor_* in = tensors.u8({1, 5, 1, 1}, LAYOUT_NHWC, {0, 100, 101, 150, 255}, {0.1f, 100});
  _vtensor_* out = tensors.u8_output({1, 5, 1, 1}, LAYOUT_NHWC, {0.05f, 0});
  ASSERT_EQ(qopt_ops_relu_nhwc("relu", &ws, in, out), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), std::vector<int>{0, 0, 2, 100, 255}));
  EXPECT_EQ(out->scale, 0.05f);
}

// Every code through relu and reluma: within one code of the real relu, and
// exactly the integer formula of the fit.
TEST_F(QoptRelu, EveryCodeForATableOfQuantisations) {
  struct Case {
    float s_in;
    int z_in;
    float s_out;
    int z_out;
  };
  const Case cases[] = {
      {0.1f, 100, 0.05f, 0},  {0.05f, 120, 6.0f / 255, 0},  // reluma to 0..6
      {0.02f, 30, 0.04f, 30},                               // equal zero points, different scales: rescaled
      {0.02f, 30, 0.02f, 40},                               // equal scales, different zero points: shifted
      {0.02f, 30, 0.02f, 30},                               // equal quantisations: max(q, z)
      {0.5f, 0, 0.01f, 7},    {0.001f, 255, 0.5f, 200},    {0.2f, 250, 0.001f, 0},
  };
  for (const Case& c : cases) {
    for (bool reluma : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.s_in << "/" << c.z_in << " -> " << c.s_out << "/" << c.z_out
                                        << (reluma ? " reluma" : ""));
      _vtensor_* in = tensors.u8({1, 256, 1, 1}, LAYOUT_NHWC, all_codes(), {c.s_in, c.z_in});
      _vtensor_* out = tensors.u8_output({1, 256, 1, 1}, LAYOUT_NHWC, {c.s_out, c.z_out});
      ASSERT_EQ(reluma ? qopt_ops_reluma_nhwc("relu", &ws, in, out, 6.0f)
                       : qopt_ops_relu_nhwc("relu", &ws, in, out),
                0);
      const std::vector<uint8_t> got = testsupport::read_u8(out, LAYOUT_NHWC);
      std::vector<double> real(256);
      for (int q = 0; q < 256; ++q) {
        const double x = std::max(0.0, double(c.s_in) * (q - c.z_in));
        real[q] = std::min(255.0, std::max(0.0, std::floor(x / c.s_out + c.z_out + 0.5)));
      }
      EXPECT_TRUE(testsupport::within_codes(got, real, 1));
      if (c.s_in == c.s_out && c.z_in == c.z_out) {
        for (int q = 0; q < 256; ++q) EXPECT_EQ(got[q], std::max(q, c.z_in)) << q;
      } else {
        requant_params p{};
        ASSERT_TRUE(requant_fit_codes(c.s_in, c.z_in, c.s_out, c.z_out, &p, c.z_in));
        std::vector<uint8_t> want(256);
        qopt_relu_kernel(all_codes().data(), want.data(), 0, 256, static_cast<uint8_t>(c.z_in), &p);
        EXPECT_TRUE(same_values(got, want));
      }
    }
  }
}

// One tensor as input and output (reluma after a convolution): read in its
// current quantisation, written in its pending one, both equal afterwards.
// A float tensor from a float layer is quantised on its way in.
TEST_F(QoptRelu, InPlaceAndFloatInputs) {
  std::vector<float> values(64);
  for (int i = 0; i < 64; ++i) values[i] = (i - 32) * 0.25f;
  for (bool as_float : {false, true}) {
    SCOPED_TRACE(as_float ? "float" : "uint8");
    _vtensor_* t;
    if (as_float) {
      t = tensors.f32({1, 4, 4, 4}, LAYOUT_NHWC, values);
    } else {
      std::vector<uint8_t> codes(64);
      for (int i = 0; i < 64; ++i) codes[i] = static_cast<uint8_t>(i * 4);
      t = tensors.u8({1, 4, 4, 4}, LAYOUT_NHWC, codes);
    }
    testsupport::set_quant(t, {0.25f, 128});
    testsupport::set_next_quant(t, {6.0f / 255, 0});
    ws.nthread = 3;
    ASSERT_EQ(qopt_ops_reluma_nhwc("relu", &ws, t, t, 6.0f), 0);
    EXPECT_EQ(t->scale, t->next_scale);
    EXPECT_EQ(t->zero_point, 0);
    const std::vector<uint8_t> got = testsupport::read_u8(t, LAYOUT_NHWC);
    for (int i = 0; i < 64; ++i) {
      const double real = as_float ? std::max(0.0f, values[i]) : std::max(0.0, 0.25 * (i * 4 - 128));
      EXPECT_NEAR(got[i], std::min(255.0, std::floor(real / (6.0 / 255) + 0.5)), 1.0) << i;
    }
  }
}

TEST_F(QoptRelu, ThreadCountsGiveTheSameBytes) {
  const std::vector<uint8_t> codes = testsupport::random_u8(rng, 1000);
  std::vector<uint8_t> first;
  for (int threads : {1, 2, 3, 4, 64}) {
    ws.nthread = threads;
    _vtensor_* in = tensors.u8({1, 10, 10, 10}, LAYOUT_NHWC, codes, {0.03f, 77});
    _vtensor_* out = tensors.u8_output({1, 10, 10, 10}, LAYOUT_NHWC, {0.02f, 5});
    ASSERT_EQ(qopt_ops_relu_nhwc("relu", &ws, in, out), 0);
    const std::vector<uint8_t> got = testsupport::read_u8(out, LAYOUT_NHWC);
    if (first.empty()) first = got;
    EXPECT_TRUE(same_values(got, first)) << threads;
  }
}

// The kernel on runs that start and end anywhere (vector body and tail; long
// runs through the table of the 256 results), in place and not, against the
// integer formula written out; multipliers and offsets large enough that the
// 32-bit sums wrap and go negative.
TEST_F(QoptRelu, KernelEqualsTheFormulaOnEveryRun) {
  std::mt19937 rng(7);
  const std::vector<uint8_t> codes = testsupport::random_u8(rng, 700);
  const requant_params params[] = {{1, 0, 0},
                                   {37, -900, 4},
                                   {0x7fffffff, 0x7fffffff, 31},
                                   {-5000, 1 << 20, 12},
                                   {1 << 24, -(1 << 30), 24}};
  for (const requant_params& p : params) {
    for (int z : {0, 77, 255}) {
      for (int begin : {0, 3}) {
        for (int end : {begin, begin + 1, begin + 15, begin + 16, begin + 17, 80, 699, 700}) {
          std::vector<uint8_t> want(codes), out(codes), in_place(codes);
          for (int i = begin; i < end; ++i) {
            const uint32_t q = std::max<uint32_t>(codes[i], static_cast<uint32_t>(z));
            const int32_t v =
                static_cast<int32_t>(q * static_cast<uint32_t>(p.mult) + static_cast<uint32_t>(p.offset));
            want[i] = static_cast<uint8_t>(std::min(255, std::max(0, v >> p.shift)));
          }
          qopt_relu_kernel(codes.data(), out.data(), begin, end, static_cast<uint8_t>(z), &p);
          qopt_relu_kernel(in_place.data(), in_place.data(), begin, end, static_cast<uint8_t>(z), &p);
          EXPECT_EQ(out, want) << p.mult << " " << p.shift << " z " << z << " [" << begin << ", " << end
                               << ")";
          EXPECT_EQ(in_place, want);
        }
      }
    }
  }
}

TEST_F(QoptRelu, RefusedCallsLeaveTheOutputUntouched) {
  _vtensor_* in = tensors.u8({1, 8, 1, 1}, LAYOUT_NHWC, std::vector<uint8_t>(8, 9), {0.1f, 3});
  _vtensor_* small = tensors.u8_output({1, 7, 1, 1}, LAYOUT_NHWC, {0.1f, 3});
  _vtensor_* zero_scale = tensors.u8_output({1, 8, 1, 1}, LAYOUT_NHWC, {0.0f, 3});
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_relu_nhwc("relu", &ws, in, small), ERR_QOPT_PARAM);
  EXPECT_EQ(qopt_ops_relu_nhwc("relu", &ws, in, zero_scale), ERR_QOPT_PARAM);
  EXPECT_EQ(qopt_ops_relu_nhwc("relu", &ws, nullptr, zero_scale), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(small));
  EXPECT_TRUE(untouched(zero_scale));
  // The set-up pass touches nothing.
  ws.prepare_run = true;
  EXPECT_EQ(qopt_ops_relu_nhwc("relu", &ws, in, zero_scale), 0);
  EXPECT_TRUE(untouched(zero_scale));
}

}  // namespace
