// Quantised max and average pooling against the naive reference, with and without the
// index output, at several thread counts; the requantisation after pooling.
#include <gtest/gtest.h>

#include "avgpool_div.h"
#include "geometry_gen.h"
#include "log_capture.h"
#include "opp_params.h"
#include "qopt_eltwise.h"
#include "qopt_fixture.h"
#include "qopt_ops.h"
#include "ref_pool.h"
#include "requant_fit.h"
#include "zest_log.h"

namespace {

using testsupport::same_values;

class QoptPooling : public QoptTest {};

TEST_F(QoptPooling, MaxWorkedExamples) {
  _vtensor_* in = tensors.u8({1, 1, 2, 2}, LAYOUT_NHWC, {10, 30, 30, 5}, {0.1f, 0});
  _vtensor_* out = tensors.u8_output({1, 1, 1, 1}, LAYOUT_NHWC, {0.1f, 0});
  _vtensor_* index = tensors.empty({1, 1, 1, 1});
  const opp_pooling p{2, 2, 2, 2, 0, 0, 0, 0};
  ASSERT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, out, index, &p), 0);
  EXPECT_EQ(out->host_u8[0], 30);
  EXPECT_EQ(index->host_f32[0], 1.0f);
  EXPECT_EQ(index->ref_c, 1);
  EXPECT_EQ(index->ref_h, 2);

  // Pooled bytes 0, 1, 100, 255 from scale 0.1, zero point 0 into 0.2, 10.
  _vtensor_* in2 = tensors.u8({1, 1, 1, 4}, LAYOUT_NHWC, {0, 1, 100, 255}, {0.1f, 0});
  _vtensor_* out2 = tensors.u8_output({1, 1, 1, 4}, LAYOUT_NHWC, {0.2f, 10});
  const opp_pooling one{1, 1, 1, 1, 0, 0, 0, 0};
  ASSERT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in2, out2, nullptr, &one), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(out2, LAYOUT_NHWC), std::vector<int>{10, 11, 60, 138}));
  EXPECT_EQ(out2->zero_point, 10);
}

// All-zero windows still name a cell; windows wholly in the pads give 0.
// The requantisation's offset (z_out + 0.5) * s_out - z_in * s_in is formed
// with one rounding. These pairs sit where rounding the product first moves
// the offset by a float step, and the listed codes by one.
TEST_F(QoptPooling, MaxRequantisationOffsetIsRoundedOnce) {
  struct Row {
    float s_in;
    int z_in;
    float s_out;
    int z_out;
    std::vector<std::pair<int, int>> codes;  // pooled code, output code
  };
  const Row rows[] = {
      {0.172f, 84, 0.160f, 194, {{24, 130}, {64, 173}, {84, 194}}},
      {0.047f, 205, 0.076f, 135, {{15, 17}, {91, 64}, {167, 111}, {205, 135}}},
      {0.107f, 155, 0.068f, 182, {{121, 129}, {155, 182}}},
  };
  const opp_pooling one{1, 1, 1, 1, 0, 0, 0, 0};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.s_in << "/" << r.z_in << " -> " << r.s_out << "/" << r.z_out);
    std::vector<uint8_t> bytes;
    for (const auto& c : r.codes) bytes.push_back(static_cast<uint8_t>(c.first));
    const int n = static_cast<int>(bytes.size());
    _vtensor_* in = tensors.u8({1, 1, 1, n}, LAYOUT_NHWC, bytes, {r.s_in, r.z_in});
    _vtensor_* out = tensors.u8_output({1, 1, 1, n}, LAYOUT_NHWC, {r.s_out, r.z_out});
    ASSERT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, out, nullptr, &one), 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(out->host_u8[i], r.codes[i].second) << "code " << r.codes[i].first;
  }
}

TEST_F(QoptPooling, EveryWindowGetsADefinedIndex) {
  _vtensor_* in = tensors.u8({1, 2, 3, 3}, LAYOUT_NHWC, std::vector<uint8_t>(18, 0));
  _vtensor_* out = tensors.u8_output({1, 2, 3, 3}, LAYOUT_NHWC);
  _vtensor_* index = tensors.f32_output({1, 2, 3, 3}, LAYOUT_INDEX_NHWC, 12345.0f);
  const opp_pooling p{3, 3, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, out, index, &p), 0);
  for (int i = 0; i < 18; ++i) {
    EXPECT_GE(index->host_f32[i], 0.0f) << i;
    EXPECT_LT(index->host_f32[i], 18.0f) << i;
    EXPECT_EQ(static_cast<int>(index->host_f32[i]) % 2, i % 2) << i;  // its own channel
  }
  // A 2x2 window at stride 2 with top and left pads of 2: the first window lies in the pads.
  _vtensor_* in2 = tensors.u8({1, 1, 2, 2}, LAYOUT_NHWC, {5, 6, 7, 8});
  _vtensor_* out2 = tensors.u8_output({1, 1, 2, 2}, LAYOUT_NHWC);
  const opp_pooling pads{2, 2, 2, 2, 2, 2, 0, 0};
  ASSERT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in2, out2, nullptr, &pads), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(out2, LAYOUT_NHWC), std::vector<int>{0, 0, 0, 8}));
}

TEST_F(QoptPooling, MaxAgainstTheReference) {
  testsupport::pool_gen_options o;
  o.ceil_mode = false;
  std::vector<pool_geometry> cases = testsupport::pool_cases(31, 40, o);
  // The portrait network's 5x5 stride-1 pooling.
  pool_geometry crp{1, 16, 32, 32, 32, 32, 5, 5, 1, 1, 2, 2, 2, 2};
  cases.push_back(crp);
  for (const pool_geometry& g : cases) {
    SCOPED_TRACE(::testing::Message() << g);
    const std::vector<uint8_t> bytes =
        testsupport::random_u8(rng, size_t(g.batch) * g.channels * g.in_h * g.in_w);
    const testsupport::max_pool_result want =
        testsupport::max_pool_ref(g, testsupport::kNHWC, bytes.data(), -1.0);
    const testsupport::shape4 out_shape{g.batch, g.channels, g.out_h, g.out_w};
    const opp_pooling p = testsupport::pool_record(g);
    for (int threads : {1, 3, 4}) {
      ws.nthread = threads;
      _vtensor_* in = tensors.u8({g.batch, g.channels, g.in_h, g.in_w}, LAYOUT_NHWC, bytes, {0.1f, 3});
      _vtensor_* out = tensors.u8_output(out_shape, LAYOUT_NHWC, {0.1f, 3});
      _vtensor_* index = tensors.empty(out_shape);
      ASSERT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, out, threads == 3 ? index : nullptr, &p), 0);
      std::vector<double> values(want.value.size());
      for (size_t i = 0; i < values.size(); ++i) values[i] = want.value[i] < 0 ? 0.0 : want.value[i];
      EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), values, {out_shape, LAYOUT_NHWC}));
      if (threads == 3) {
        const size_t n = want.index.size();
        std::vector<float> got(index->host_f32, index->host_f32 + n);
        std::vector<int64_t> expected = want.index;
        for (size_t i = 0; i < n; ++i)
          if (expected[i] < 0) expected[i] = int64_t(got[i]);  // empty window: a cell of its own choosing
        EXPECT_TRUE(same_values(got, expected));
      }
    }
  }
}

// 3x3 stride 1 with pads 1 over 90s: corners divide 4 cells by 9.
TEST_F(QoptPooling, AverageWorkedExampleAndTheCallersRecord) {
  _vtensor_* in = tensors.u8({1, 1, 3, 3}, LAYOUT_NHWC, std::vector<uint8_t>(9, 90), {0.1f, 0});
  _vtensor_* out = tensors.u8_output({1, 1, 3, 3}, LAYOUT_NHWC, {0.1f, 0});
  // A bottom and right pad below the top and left ones act as raised; the
  // record stays as the caller wrote it.
  opp_pooling p{3, 3, 1, 1, 1, 1, 0, 0};
  ASSERT_EQ(qopt_ops_avgpooling_nhwc("pool", &ws, in, out, &p), 0);
  EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC),
                          std::vector<int>{40, 60, 40, 60, 90, 60, 40, 60, 40}));
  EXPECT_EQ(p.pad_bottom, 0);
  EXPECT_EQ(p.pad_right, 0);
}

TEST_F(QoptPooling, AverageDivisorsFromTablesAndTheFit) {
  struct Row {
    int n;
    uint32_t multiplier, rounding, shift;
  };
  const Row rows[] = {{1, 8192, 4096, 13},       {2, 8192, 8192, 14},       {3, 10923, 16384, 15},
                      {4, 8192, 16384, 15},      {5, 13107, 32768, 16},     {7, 9362, 32768, 16},
                      {9, 14564, 65536, 17},     {127, 8257, 524288, 20},   {128, 8192, 524288, 20},
                      {129, 16257, 1048576, 21}, {255, 8224, 1048576, 21},  {256, 8192, 1048576, 21},
                      {300, 13981, 2097152, 22}, {400, 10486, 2097152, 22}, {1024, 4096, 2097152, 22}};
  for (const Row& r : rows) {
    avgpool_divisor d{};
    ASSERT_TRUE(avgpool_divisor_of(r.n, &d)) << r.n;
    EXPECT_EQ(uint32_t(d.mult), r.multiplier) << r.n;
    EXPECT_EQ(uint32_t(d.rounding), r.rounding) << r.n;
    EXPECT_EQ(uint32_t(d.shift), r.shift) << r.n;
    if (r.n <= AVGPOOL_DIV_TABLE_SIZE) {
      EXPECT_EQ(avgpool_div_multiplier[r.n - 1], r.multiplier) << r.n;
      EXPECT_EQ(avgpool_div_rounding[r.n - 1], r.rounding) << r.n;
      EXPECT_EQ(avgpool_div_shift[r.n - 1], r.shift) << r.n;
    }
  }
  // The gemmlowp backend reads the same tables through the accessors.
  EXPECT_EQ(avgpool_div_mul_table(), avgpool_div_multiplier);
  EXPECT_EQ(avgpool_div_round_table(), avgpool_div_rounding);
  EXPECT_EQ(avgpool_div_shift_table(), avgpool_div_shift);
  // Every table row is what the range fit derives for its window.
  for (int n = 1; n <= 256; ++n) {
    const double one = 1.0, half = n * 0.5;
    int32_t m;
    requant_fit_result f;
    ASSERT_TRUE(requant_fit(REQUANT_FIT_AVERAGE, &one, 1, half, n, half + 256.0, half, &m, &f));
    avgpool_divisor d{};
    avgpool_divisor_of(n, &d);
    EXPECT_EQ(uint32_t(d.mult), uint32_t(m)) << n;
    EXPECT_EQ(uint32_t(d.rounding), uint32_t(f.offset)) << n;
    EXPECT_EQ(uint32_t(d.shift), uint32_t(f.shift)) << n;
  }
  EXPECT_FALSE(avgpool_divisor_of(0, nullptr));
}

TEST_F(QoptPooling, AverageAgainstTheReference) {
  testsupport::pool_gen_options o;
  o.ceil_mode = false;
  for (pool_geometry g : testsupport::pool_cases(57, 40, o)) {
    g.pad_bottom = std::max(g.pad_bottom, g.pad_top);
    g.pad_right = std::max(g.pad_right, g.pad_left);
    if (!g.valid()) continue;
    SCOPED_TRACE(::testing::Message() << g);
    const std::vector<uint8_t> bytes =
        testsupport::random_u8(rng, size_t(g.batch) * g.channels * g.in_h * g.in_w);
    const std::vector<double> want = testsupport::avg_pool_ref(g, testsupport::kNHWC, bytes.data(),
                                                               testsupport::avg_divisor::inside_padded);
    _vtensor_* in = tensors.u8({g.batch, g.channels, g.in_h, g.in_w}, LAYOUT_NHWC, bytes, {0.1f, 3});
    _vtensor_* out = tensors.u8_output({g.batch, g.channels, g.out_h, g.out_w}, LAYOUT_NHWC, {0.1f, 3});
    const opp_pooling p = testsupport::pool_record(g);
    ASSERT_EQ(qopt_ops_avgpooling_nhwc("pool", &ws, in, out, &p), 0);
    // The fixed-point division lands within 0.52 of the exact quotient.
    EXPECT_TRUE(testsupport::within_codes(testsupport::read_u8(out, LAYOUT_NHWC), want, 0.52));
  }
}

// An output quantised unlike the input receives the averages in its own
// codes: the real value each average stands for in the input's quantisation
// (padded cells add code 0 to the sum and count in the divisor, as without
// requantisation), quantised in the output's. The average reaches the
// requantisation unrounded, so only the last rounding shows: within 0.6 of a
// code even where the output's scale is several times finer than the
// input's. Every image of a batch, clipped windows, zero points alone and
// saturation at 255.
TEST_F(QoptPooling, AverageRequantisedIntoTheOutputsQuantisation) {
  using testsupport::quant;
  // batch, channels, in h x w, out h x w, kernel h x w, strides, pads top, left, bottom, right
  const pool_geometry geometries[] = {
      {1, 11, 5, 6, 5, 6, 3, 3, 1, 1, 1, 1, 1, 1},  // every border window clipped
      {2, 16, 6, 8, 3, 4, 2, 2, 2, 2, 0, 0, 0, 0},  // whole windows, two images
      {1, 5, 7, 7, 4, 4, 3, 3, 2, 2, 1, 1, 1, 1},   // stride 2, clipped at the top and left
      {1, 3, 9, 9, 9, 9, 5, 5, 1, 1, 2, 2, 2, 2},   // 5x5 windows of 9 to 25 cells
      {1, 9, 4, 5, 4, 5, 3, 2, 1, 1, 1, 1, 0, 0},   // bottom and right pads raised by the entry
  };
  struct recode {
    quant in, out;
  };
  const recode recodes[] = {
      {{0.1f, 3}, {0.1f, 40}},       // zero point only
      {{0.1f, 3}, {0.25f, 0}},       // coarser
      {{0.05f, 128}, {0.07f, 100}},  // coarser, both zero points mid-range
      {{0.2f, 10}, {0.1f, 0}},       // finer by 2
      {{0.15f, 10}, {0.1f, 0}},      // finer by 1.5
      {{0.3f, 7}, {0.07f, 5}},       // finer by 4.3
      {{0.1f, 0}, {0.3f, 200}},      // the top saturates at 255
  };
  for (const pool_geometry& g : geometries) {
    SCOPED_TRACE(::testing::Message() << g);
    pool_geometry raised = g;
    raised.pad_bottom = std::max(g.pad_bottom, g.pad_top);
    raised.pad_right = std::max(g.pad_right, g.pad_left);
    ASSERT_TRUE(raised.valid());
    const std::vector<uint8_t> bytes =
        testsupport::random_u8(rng, size_t(g.batch) * g.channels * g.in_h * g.in_w);
    const std::vector<double> codes = testsupport::avg_pool_ref(raised, testsupport::kNHWC, bytes.data(),
                                                                testsupport::avg_divisor::inside_padded);
    const testsupport::shape4 out_shape{g.batch, g.channels, g.out_h, g.out_w};
    const opp_pooling p = testsupport::pool_record(g);
    for (const recode& r : recodes) {
      SCOPED_TRACE(::testing::Message() << "scale " << r.in.scale << " -> " << r.out.scale << ", zero point "
                                        << r.in.zero_point << " -> " << r.out.zero_point);
      std::vector<double> want(codes.size());
      for (size_t i = 0; i < codes.size(); ++i) {
        const double real = double(r.in.scale) * (codes[i] - r.in.zero_point);
        want[i] = std::min(std::max(real / double(r.out.scale) + r.out.zero_point, 0.0), 255.0);
      }
      _vtensor_* in = tensors.u8({g.batch, g.channels, g.in_h, g.in_w}, LAYOUT_NHWC, bytes, r.in);
      _vtensor_* out = tensors.u8_output(out_shape, LAYOUT_NHWC, r.out);
      ASSERT_EQ(qopt_ops_avgpooling_nhwc("pool", &ws, in, out, &p), 0);
      EXPECT_TRUE(testsupport::within_codes(testsupport::read_u8(out, LAYOUT_NHWC), want, 0.6,
                                            {out_shape, LAYOUT_NHWC}));
      EXPECT_EQ(out->scale, r.out.scale);
      EXPECT_EQ(out->zero_point, r.out.zero_point);
    }
  }
}

TEST_F(QoptPooling, RefusedCallsLeaveTheOutputUntouched) {
  _vtensor_* in = tensors.u8({1, 2, 4, 4}, LAYOUT_NHWC, std::vector<uint8_t>(32, 9));
  _vtensor_* out = tensors.u8_output({1, 3, 2, 2}, LAYOUT_NHWC);
  _vtensor_* good = tensors.u8_output({1, 2, 2, 2}, LAYOUT_NHWC);
  _vtensor_* short_index = tensors.empty({1, 2, 2, 1});
  const opp_pooling p{2, 2, 2, 2, 0, 0, 0, 0};
  const opp_pooling zero_stride{2, 2, 0, 2, 0, 0, 0, 0};
  testsupport::LogCapture log;
  EXPECT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, out, nullptr, &p), ERR_QOPT_PARAM);
  EXPECT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, good, short_index, &p), ERR_QOPT_PARAM);
  EXPECT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, good, nullptr, &zero_stride), ERR_QOPT_PARAM);
  EXPECT_EQ(qopt_ops_maxpooling_nhwc("pool", &ws, in, good, nullptr, nullptr), ERR_QOPT_PARAM);
  // An average window starting past the padded input.
  const opp_pooling beyond{2, 2, 4, 4, 0, 0, 0, 0};
  EXPECT_EQ(qopt_ops_avgpooling_nhwc("pool", &ws, in, good, &beyond), ERR_QOPT_PARAM);
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(untouched(good));
}

}  // namespace
