// Quantised batch normalisation, input normalisation, concat and the inner
// product against real-valued definitions and, for the inner product, an
// integer model of gemmlowp's quantise-down stage.
#include <gtest/gtest.h>

#include <cmath>

#include "log_capture.h"
#include "qopt_eltwise.h"
#include "qopt_fixture.h"
#include "qopt_ops.h"
#include "zest_log.h"

namespace {

using testsupport::same_values;
using testsupport::within_codes;

// `quantized` maps a real value to the nearest uint8 code of (`s_out`, `z_out`), with halves
// rounding up and the result clamped to [0, 255]. The tests that use it accept output within one
// code of it. Batch normalisation, input normalisation and concat are compared that way with
// real-valued definitions. The inner product is checked exactly against an integer model built on
// `qopt_innerproduct_stage`, with its own workspace for each call filter. Refusals must return
// `ERR_QOPT_PARAM` and leave the output untouched.
double quantized(double real, float s_out, int z_out) {
  return std::min(255.0, std::max(0.0, std::floor(real / s_out + z_out + 0.5)));
}

class QoptNormalize : public QoptTest {};

TEST_F(QoptNormalize, BatchNormDividesByTheVariance) {
  const std::vector<uint8_t> c = testsupport::random_u8(rng, 2 * 3 * 5 * 5);
  const std::vector<float> mean{0.5f, -1.0f, 2.0f}, variance{2.0f, 0.5f, 4.0f};
  _vtensor_* in = tensors.u8({2, 3, 5, 5}, LAYOUT_NHWC, c, {0.05f, 120});
  _vtensor_* out = tensors.u8_output({2, 3, 5, 5}, LAYOUT_NHWC, {0.02f, 128});
  ASSERT_EQ(qopt_ops_batchnorm_nhwc("bn", &ws, in, out, tensors.f32({1, 3, 1, 1}, LAYOUT_NHWC, mean),
                                    tensors.f32({1, 3, 1, 1}, LAYOUT_NHWC, variance)),
            0);
  std::vector<double> real(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    // In NHWC the channel varies fastest, so element `i` belongs to channel `i % 3`.
    const int k = i % 3;
    // The reference divides by the variance itself, not by its square root.
    real[i] = quantized((0.05 * (c[i] - 120) - mean[k]) / variance[k], 0.02f, 128);
  }
  EXPECT_TRUE(within_codes(testsupport::read_u8(out, LAYOUT_NHWC), real, 1));

  _vtensor_* refused = tensors.u8_output({2, 3, 5, 5}, LAYOUT_NHWC, {0.02f, 128});
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_batchnorm_nhwc("bn", &ws, in, refused, tensors.f32({1, 3, 1, 1}, LAYOUT_NHWC, mean),
                                    tensors.f32({1, 3, 1, 1}, LAYOUT_NHWC, {2.0f, 0.0f, 4.0f})),
            ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(refused));
}

// Three channels over 10 pixels and other channel counts, several threads.
TEST_F(QoptNormalize, InputNormalisation) {
  for (int C : {3, 4}) {
    for (int threads : {1, 4}) {
      ws.nthread = threads;
      const std::vector<uint8_t> c = testsupport::random_u8(rng, 10 * C);
      std::vector<float> mean(C);
      for (int k = 0; k < C; ++k) mean[k] = 100.0f + 10.0f * k;
      // Scale 1 and zero point 0 make each code its own real value. The output then works out to
      // about `c − mean + 128`; for example, code 110 with mean 110 gives 128.
      _vtensor_* in = tensors.u8({1, C, 2, 5}, LAYOUT_NHWC, c, {1.0f, 0});
      _vtensor_* out = tensors.u8_output({1, C, 2, 5}, LAYOUT_NHWC, {1.0f / 128, 128});
      ASSERT_EQ(
          qopt_ops_data_nhwc("data", &ws, in, out, tensors.f32({1, C, 1, 1}, LAYOUT_NHWC, mean), 1.0f / 128),
          0);
      std::vector<double> real(c.size());
      for (size_t i = 0; i < c.size(); ++i)
        real[i] = quantized((c[i] - mean[i % C]) / 128.0, 1.0f / 128, 128);
      EXPECT_TRUE(within_codes(testsupport::read_u8(out, LAYOUT_NHWC), real, 1)) << C << " " << threads;
    }
  }
}

TEST_F(QoptNormalize, ConcatCopiesOrRequantisesEachInput) {
  const std::vector<uint8_t> a = testsupport::random_u8(rng, 12), b = testsupport::random_u8(rng, 24);
  _vtensor_* ta = tensors.u8({1, 1, 3, 4}, LAYOUT_NHWC, a, {0.1f, 10});
  _vtensor_* tb = tensors.u8({1, 2, 3, 4}, LAYOUT_NHWC, b, {0.05f, 0});
  // The three output channels are one from `ta` followed by two from `tb`, interleaved per pixel.
  _vtensor_* out = tensors.u8_output({1, 3, 3, 4}, LAYOUT_NHWC, {0.1f, 10});
  qopt_tensors in{ta, tb};
  ASSERT_EQ(qopt_ops_concat_nhwc("concat", &ws, in, out), 0);
  const std::vector<uint8_t> got = testsupport::read_u8(out, LAYOUT_NHWC);
  for (int px = 0; px < 12; ++px) {
    // `ta` already has the output's quantisation, so its byte is copied exactly.
    EXPECT_EQ(got[px * 3], a[px]);
    for (int k = 0; k < 2; ++k) {
      // `tb` is requantised; for example, code 50 is 0.05·50 = 2.5, which becomes 25 steps of 0.1
      // plus 10, giving 35.
      EXPECT_NEAR(got[px * 3 + 1 + k], quantized(0.05 * b[px * 2 + k], 0.1f, 10), 1.0);
    }
  }
  _vtensor_* wrong = tensors.u8_output({1, 4, 3, 4}, LAYOUT_NHWC, {0.1f, 10});
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_concat_nhwc("concat", &ws, in, wrong), ERR_QOPT_PARAM);
  qopt_tensors none;
  // Both an output with a wrong channel count and an empty input list are refused.
  EXPECT_EQ(qopt_ops_concat_nhwc("concat", &ws, none, wrong), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(wrong));
}

TEST(QoptInnerProductStage, WorkedIntegers) {
  struct Case {
    float M;
    int z;
    int32_t o, m, e;
  };
  // The offset equals z/M (100/0.2 = 500). The multiplier is near M·2^shift: 0.01·2^21 = 20971.52
  // and 0.2·2^20 = 209715.2. A multiplier of 1e-9 yields all zeros.
  const Case cases[] = {{0.01f, 0, 0, 20971, 21}, {0.2f, 100, 500, 209715, 20}, {1e-9f, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    const qopt_ip_stage s = qopt_innerproduct_stage(c.M, c.z);
    EXPECT_EQ(s.offset, c.o) << c.M;
    EXPECT_EQ(s.mult, c.m) << c.M;
    EXPECT_EQ(s.shift, c.e) << c.M;
  }
  // A tiny multiplier with a high zero point: the offset saturates.
  const qopt_ip_stage s = qopt_innerproduct_stage(1e-7f, 255);
  EXPECT_GE(s.offset, 0);
  EXPECT_TRUE(s.fits);
  // The search raises the shift to about 20 whatever the multiplier, so a
  // large one leaves no 32-bit integer: 2^19 * 4096 is 2^31.
  EXPECT_TRUE(qopt_innerproduct_stage(31.0f, 0).fits);
  EXPECT_FALSE(qopt_innerproduct_stage(4096.0f, 0).fits);
  EXPECT_FALSE(qopt_innerproduct_stage(600000.0f, 255).fits);
}

// A multiplier the output stage cannot hold, or a bias shorter than the
// outputs, is refused before any GEMM writes the output.
TEST_F(QoptNormalize, InnerProductRefusesBeforeWriting) {
  _vtensor_* in = tensors.u8({1, 4, 1, 1}, LAYOUT_NHWC, {1, 2, 3, 4}, {1.0f, 0});
  _vtensor_* wt = tensors.u8({1, 1, 4, 2}, LAYOUT_NHWC, {1, 2, 3, 4, 5, 6, 7, 8}, {1.0f, 0});
  // With unit input and weight scales, M = 1·1·4096 = 4096, which the stage test shows does not
  // fit.
  _vtensor_* out = tensors.u8_output({1, 2, 1, 1}, LAYOUT_NHWC, {1.0f / 4096, 0});
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_innerproduct_nhwc("fc", &ws, in, out, wt, nullptr), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(out));
  // The output scale was not moved to `next_scale`.
  EXPECT_NE(out->scale, out->next_scale);

  // A scale of 64 gives M = 1/64, which fits, so only the bias of one value against two outputs
  // remains to refuse.
  _vtensor_* fits = tensors.u8_output({1, 2, 1, 1}, LAYOUT_NHWC, {64.0f, 0});
  _vtensor_* short_bias = tensors.u8({1, 1, 1, 1}, LAYOUT_NCHW, {7});
  EXPECT_EQ(qopt_ops_innerproduct_nhwc("fc", &ws, in, fits, wt, short_bias), ERR_QOPT_PARAM);
  EXPECT_TRUE(log.contains("fc: bias of 1 values for 2 outputs")) << log.dump();
  EXPECT_TRUE(untouched(fits));
}

// gemmlowp's stage: ((acc + o) * m) / 2^e rounded half away from zero, then
// saturated; plus the uint8 bias in the output's codes.
TEST_F(QoptNormalize, InnerProductAgainstAnIntegerModel) {
  const int rows = 2, depth = 3 * 2 * 2, N = 5;
  const std::vector<uint8_t> x = testsupport::random_u8(rng, rows * depth),
                             w = testsupport::random_u8(rng, depth * N);
  const std::vector<uint8_t> bias{3, 100, 128, 200, 250};
  for (bool with_bias : {false, true}) {
    for (const char* filter : {"QOPT", "LOWP|QOPT"}) {
      SCOPED_TRACE(::testing::Message() << filter << (with_bias ? " bias" : ""));
      _workspace_ own;
      // Each filter gets a fresh workspace, and both must produce the same bytes as the single
      // model below.
      ASSERT_EQ(impl_init(
                    &own, [](_workspace_*) { return 0; }, [](_workspace_*, int32_t) { return 0; }, [] {},
                    filter, 2, nullptr, 0, 0),
                0);
      testsupport::TensorSet t(&own);
      _vtensor_* in = t.u8({rows, 3, 2, 2}, LAYOUT_NHWC, x, {0.05f, 120});
      _vtensor_* wt = t.u8({1, 1, depth, N}, LAYOUT_NHWC, w, {0.01f, 130});
      _vtensor_* out = t.u8_output({rows, N, 1, 1}, LAYOUT_NHWC, {0.1f, 128});
      _vtensor_* b = with_bias ? t.u8({1, N, 1, 1}, LAYOUT_NCHW, bias) : nullptr;
      ASSERT_EQ(qopt_ops_innerproduct_nhwc("fc", &own, in, out, wt, b), 0);
      // The combined multiplier is 0.05·0.01/0.1 = 0.005, with output zero point 128.
      const qopt_ip_stage s = qopt_innerproduct_stage(0.05f * 0.01f / 0.1f, 128);
      std::vector<uint8_t> want(rows * N);
      for (int r = 0; r < rows; ++r)
        for (int j = 0; j < N; ++j) {
          int64_t acc = 0;
          // Both operands are centred on their zero points. The weights are laid out depth-major,
          // so output `j` reads `w[k·N + j]`.
          for (int k = 0; k < depth; ++k) acc += int64_t(x[r * depth + k] - 120) * (w[k * N + j] - 130);
          const int64_t v = (acc + s.offset) * s.mult;
          const int64_t d = int64_t{1} << s.shift;
          // Halves round away from zero on both sides of zero.
          int64_t q = v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d);
          q = std::min<int64_t>(255, std::max<int64_t>(0, q));
          // The bias is added as an offset from 128, so a bias of 128 changes nothing and a bias
          // of 3 subtracts 125 before clamping.
          if (with_bias) q = std::min<int64_t>(255, std::max<int64_t>(0, q + bias[j] - 128));
          want[r * N + j] = uint8_t(q);
        }
      EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), want));
      // The workspace is released at the end of every iteration, because each one creates its own.
      impl_uninit(&own);
    }
  }
}

}  // namespace
