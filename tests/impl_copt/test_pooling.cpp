// Float max and average pooling against the shared references over seeded
// geometries (awkward pads, strides and sizes across the 4- and 32-wide
// paths), both layouts, thread counts, index outputs and call counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <random>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "geometry_gen.h"
#include "copt_ops.h"
#include "random_fill.h"
#include "ref_pool.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

namespace {

// The lowest finite float, as a double, so that max_pool_ref can start every window from it; the
// kernels write the same value (-3.4028235e38f) for a window that holds no input.
constexpr double kLowest = -3.4028235e38;

// Gives 80 cases: 60 from seed 41 with the default options and 20 from seed 42 with widths up to
// 70, up to 20 channels and batch 1. The fixed seeds make every run see the same list.
std::vector<pool_geometry> cases() {
  pool_gen_options wide;
  wide.max_size = 70;  // rows wider than 32 outputs take the vector paths
  wide.max_channels = 20;
  wide.max_batch = 1;
  std::vector<pool_geometry> all = pool_cases(41, 60);
  for (const pool_geometry& g : pool_cases(42, 20, wide)) all.push_back(g);
  return all;
}

// Both shapes are the logical NCHW shape (batch, channels, h, w). The permute and tensor-factory
// calls take that shape whatever layout the data is in.
shape4 in_shape(const pool_geometry& g) { return {g.batch, g.channels, g.in_h, g.in_w}; }
shape4 out_shape(const pool_geometry& g) { return {g.batch, g.channels, g.out_h, g.out_w}; }

}  // namespace

// Runs every case in both layouts, first without and then with an index output, and checks the
// values, the indices and the call count.
TEST(CoptPooling, MaxMatchesReferenceInBothLayoutsWithAndWithoutIndices) {
  // Registers the "copt" and "COPT" entries on 4 threads. The scoped trace names kNCHW "copt" and
  // kNHWC "COPT".
  CoptWorkspace w("copt|COPT", 4);
  std::mt19937 rng(3);
  int i = 0;
  for (const pool_geometry& g : cases()) {
    SCOPED_TRACE(testing::PrintToString(g));
    // The upper bound -1 + (i % 3) is -1, 1 or 0 in turn, because i grows by 2 per geometry. Some
    // inputs are therefore all negative, and then a padded tap wrongly taken as 0 would win the
    // maximum and show.
    const std::vector<float> x = random_f32(rng, in_shape(g).count(), -2.0f, -1.0f + float(i % 3));
    const opp_pooling p = pool_record(g);
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE(layout == kNCHW ? "copt" : "COPT");
      // Thread counts cycle through 1..7 across both layouts. For example, i = 0 gives 1 thread
      // for NCHW and i = 1 gives 2 threads for NHWC.
      w.ws.nthread = 1 + (i++ % 7);
      // The reference reads the input already permuted into the tested layout, so its values and
      // indices come out in that layout's order.
      const max_pool_result want =
          max_pool_ref(g, layout, permute(x, kNCHW, layout, in_shape(g)).data(), kLowest);
      TensorSet ts(&w.ws);
      // The input tensor is always built in NCHW, so the NHWC entry has to take NCHW data.
      _vtensor_* in = ts.f32(in_shape(g), kNCHW, x);
      _vtensor_* out = ts.f32_output(out_shape(g), layout);
      auto pool = layout == kNCHW ? copt_ops_maxpooling_nchw : copt_ops_maxpooling_nhwc;
      // call_index is compared as a difference, because the shared workspace keeps counting across
      // cases.
      const int calls = w.ws.call_index;
      ASSERT_EQ(pool("", &w.ws, in, out, nullptr, &p), 0);
      // The NCHW max entry advances the counter once and the NHWC one twice.
      EXPECT_EQ(w.ws.call_index - calls, layout == kNCHW ? 1 : 2);
      // Max pooling copies one input element, so zero tolerances are expected.
      EXPECT_TRUE(near_values(read_f32(out, layout), want.value, 0.0, 0.0));

      // A second output plus an index tensor; the values must not change when indices are
      // requested.
      _vtensor_* out2 = ts.f32_output(out_shape(g), layout);
      _vtensor_* idx = ts.f32_output(out_shape(g), layout);
      ASSERT_EQ(pool("", &w.ws, in, out2, idx, &p), 0);
      EXPECT_TRUE(near_values(read_f32(out2, layout), want.value, 0.0, 0.0));
      // NHWC indices come back in kIndexNHWC, so they are read back in that layout rather than in
      // plain NHWC.
      const int idx_layout = layout == kNCHW ? kNCHW : kIndexNHWC;
      EXPECT_EQ(idx->layout, idx_layout);
      std::vector<int64_t> got_idx;
      // Indices are stored as floats and converted to int64 for an exact comparison.
      for (float v : read_f32(idx, idx_layout)) got_idx.push_back(int64_t(v));
      std::vector<int64_t> want_idx = want.index;
      for (int64_t& v : want_idx) v = std::max<int64_t>(v, 0);  // an empty window records position 0
      EXPECT_TRUE(same_values(got_idx.data(), want_idx.data(), want_idx.size()));
      // For NHWC the index tensor carries the input's channels, height and width, which the planar
      // conversion in NhwcIndicesConvertToThePlanarIndexLayout relies on.
      if (layout == kNHWC) {
        EXPECT_EQ(idx->ref_c, g.channels);
        EXPECT_EQ(idx->ref_h, g.in_h);
        EXPECT_EQ(idx->ref_w, g.in_w);
      }
    }
  }
}

// Average pooling is compared with the reference that divides by the number of taps inside the
// input, over the same 80 cases in both layouts.
TEST(CoptPooling, AverageDividesByTheWindowInsideTheInput) {
  CoptWorkspace w("copt|COPT", 2);
  std::mt19937 rng(5);
  for (const pool_geometry& g : cases()) {
    SCOPED_TRACE(testing::PrintToString(g));
    const std::vector<float> x = random_f32(rng, in_shape(g).count());
    const opp_pooling p = pool_record(g);
    for (int layout : {kNCHW, kNHWC}) {
      // avg_pool_ref gives NaN for a window with no tap inside the input, and that NaN is replaced
      // by 0 below.
      std::vector<double> want =
          avg_pool_ref(g, layout, permute(x, kNCHW, layout, in_shape(g)).data(), avg_divisor::inside_input);
      for (double& v : want)
        if (std::isnan(v)) v = 0.0;  // an empty window writes 0
      TensorSet ts(&w.ws);
      _vtensor_* in = ts.f32(in_shape(g), kNCHW, x);
      _vtensor_* out = ts.f32_output(out_shape(g), layout);
      ASSERT_EQ(
          (layout == kNCHW ? copt_ops_avgpooling_nchw : copt_ops_avgpooling_nhwc)("", &w.ws, in, out, &p), 0);
      // Small tolerances allow for float accumulation against the double reference.
      EXPECT_TRUE(near_values(read_f32(out, layout), want, 1e-6, 1e-5));
    }
  }
}

// Worked examples: padded averages, max pooling with only the last two record fields changed, the
// set-up pass, and a check that nothing is written.
TEST(CoptPooling, BottomAndRightPadsChangeNothingAndWorkedExamples) {
  CoptWorkspace w("copt|COPT", 2);
  TensorSet ts(&w.ws);
  // 3x3 average, stride 1, pads 1 on 4 x 4 ones scaled by position: corners /4, edges /6, inner /9.
  std::vector<float> x(16, 1.0f);
  // A 4x4 plane of ones, so each output equals its window's sum divided by its divisor.
  _vtensor_* in = ts.f32({1, 1, 4, 4}, kNCHW, x);
  // With a 3x3 kernel, stride 1 and pads of 1, the corner window at (0,0) covers input rows 0..1
  // and columns 0..1. That is 4 ones divided by 4, giving 1. Any output other than 1 would mean
  // padded taps were counted in the divisor.
  const opp_pooling p{3, 3, 1, 1, 1, 1, 1, 1};
  for (bool nhwc : {false, true}) {
    _vtensor_* out = ts.f32_output({1, 1, 4, 4}, kNCHW);
    ASSERT_EQ((nhwc ? copt_ops_avgpooling_nhwc : copt_ops_avgpooling_nchw)("", &w.ws, in, out, &p), 0);
    for (float v : read_f32(out, kNCHW)) EXPECT_NEAR(v, 1.0f, 1e-6f);
  }
  // A window of negative values gives their maximum; bottom/right pads play no part.
  std::mt19937 rng(7);
  // Inputs lie in [-9, -1], so a padded 0 taken into a window would become its maximum.
  const std::vector<float> neg = random_f32(rng, 3 * 25, -9.0f, -1.0f);
  _vtensor_* src = ts.f32({1, 3, 5, 5}, kNCHW, neg);
  for (bool nhwc : {false, true}) {
    _vtensor_* a = ts.f32_output({1, 3, 3, 3}, kNCHW);
    _vtensor_* b = ts.f32_output({1, 3, 3, 3}, kNCHW);
    // p0 and p1 differ only in their last two fields (0,0 against 5,7). Identical outputs show
    // that those fields reach neither kernel.
    const opp_pooling p0{3, 3, 2, 2, 1, 0, 0, 0}, p1{3, 3, 2, 2, 1, 0, 5, 7};
    auto pool = nhwc ? copt_ops_maxpooling_nhwc : copt_ops_maxpooling_nchw;
    ASSERT_EQ(pool("", &w.ws, src, a, nullptr, &p0), 0);
    ASSERT_EQ(pool("", &w.ws, src, b, nullptr, &p1), 0);
    const std::vector<float> va = read_f32(a, kNCHW), vb = read_f32(b, kNCHW);
    EXPECT_EQ(va, vb);
    // All outputs stay negative, so no padded zero was taken.
    EXPECT_TRUE(std::all_of(va.begin(), va.end(), [](float v) { return v < 0.0f; }));
  }
  // In the set-up pass each entry counts once and writes nothing.
  w.ws.prepare_run = true;
  _vtensor_* o = ts.f32_output({1, 3, 3, 3}, kNHWC);
  const opp_pooling p2{3, 3, 2, 2, 1, 1, 1, 1};
  const int calls = w.ws.call_index;
  // The NHWC max entry counted twice per call in the run pass but counts once here. The same
  // output tensor is passed to all three entries.
  ASSERT_EQ(copt_ops_maxpooling_nhwc("", &w.ws, src, o, nullptr, &p2), 0);
  ASSERT_EQ(copt_ops_maxpooling_nchw("", &w.ws, src, o, nullptr, &p2), 0);
  ASSERT_EQ(copt_ops_avgpooling_nhwc("", &w.ws, src, o, &p2), 0);
  // Three calls must add exactly three.
  EXPECT_EQ(w.ws.call_index - calls, 3);
  const std::vector<float> v = read_f32(o, kNHWC);
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float f) { return std::isnan(f); }));
}

// The NHWC max entry's indices, read back in kIndexNCHW, must equal the NCHW reference's planar
// positions.
TEST(CoptPooling, NhwcIndicesConvertToThePlanarIndexLayout) {
  CoptWorkspace w("COPT", 2);
  TensorSet ts(&w.ws);
  std::mt19937 rng(11);
  // One geometry from seed 43.
  const pool_geometry g = pool_cases(43, 1)[0];
  const std::vector<float> x = random_f32(rng, in_shape(g).count());
  _vtensor_* in = ts.f32(in_shape(g), kNCHW, x);
  _vtensor_* out = ts.f32_output(out_shape(g), kNHWC);
  _vtensor_* idx = ts.f32_output(out_shape(g), kNHWC);
  const opp_pooling p = pool_record(g);
  ASSERT_EQ(copt_ops_maxpooling_nhwc("", &w.ws, in, out, idx, &p), 0);
  // The reference runs on the untouched NCHW data, so its indices are planar positions.
  const max_pool_result want = max_pool_ref(g, kNCHW, x.data(), kLowest);
  std::vector<int64_t> got;
  for (float v : read_f32(idx, kIndexNCHW)) got.push_back(int64_t(v));
  EXPECT_TRUE(same_values(got.data(), want.index.data(), got.size()));
}

// Each bad record must give ERR_COPT_PARAM from both entries, and the output must stay all NaN.
TEST(CoptPooling, RefusesBadRecordsWithoutWriting) {
  CoptWorkspace w("copt|COPT", 2);
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.f32({1, 2, 4, 4}, kNCHW, std::vector<float>(32, 1.0f));
  // The three records are: kernel height 0, stride height 0, and a top pad of -1.
  const opp_pooling bad[] = {{0, 3, 1, 1, 0, 0, 0, 0}, {3, 3, 0, 1, 0, 0, 0, 0}, {3, 3, 1, 1, -1, 0, 0, 0}};
  for (const opp_pooling& p : bad) {
    _vtensor_* out = ts.f32_output({1, 2, 4, 4}, kNHWC);
    EXPECT_EQ(copt_ops_maxpooling_nhwc("", &w.ws, in, out, nullptr, &p), ERR_COPT_PARAM);
    EXPECT_EQ(copt_ops_avgpooling_nchw("", &w.ws, in, out, &p), ERR_COPT_PARAM);
    const std::vector<float> v = read_f32(out, kNHWC);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float f) { return std::isnan(f); }));
  }
  // A valid 2x2, stride-2 record. It is refused only because the output has 3 channels against the
  // input's 2.
  const opp_pooling p{2, 2, 2, 2, 0, 0, 0, 0};
  _vtensor_* other_c = ts.f32_output({1, 3, 2, 2}, kNHWC);
  EXPECT_EQ(copt_ops_maxpooling_nhwc("", &w.ws, in, other_c, nullptr, &p), ERR_COPT_PARAM);
}

// Pads as large as the kernel (and past it), so whole windows lie in the
// padding above, left of, below or right of the input: max pooling writes the
// lowest float there with index 0, average pooling 0. The other windows still
// match the references; inputs are negative, so an empty window taking 0 or
// a neighbour's maximum shows.
TEST(CoptPooling, WindowsWhollyInThePaddingGiveTheLowestFloatOrZero) {
  // Three threads for the hand-made geometries below.
  CoptWorkspace w("copt|COPT", 3);
  // batch, channels, in h x w, out h x w, kernel h x w, strides, pads top, left, bottom, right
  const pool_geometry table[] = {
      {1, 5, 4, 9, 7, 12, 2, 2, 1, 1, 2, 2, 2, 2},   // a ring of empty windows; 4-wide rows
      {2, 29, 5, 6, 5, 6, 3, 3, 2, 2, 3, 4, 3, 4},   // pads past the kernel; 16/8/4/1 channel blocks
      {1, 8, 3, 3, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1},    // 1x1 kernel, pads of 1
      {1, 2, 2, 40, 6, 40, 3, 1, 1, 1, 3, 0, 3, 0},  // empty top and bottom rows of a wide plane
  };
  std::mt19937 rng(13);
  // Worked example for the first row: a 4x9 input with a 2x2 kernel, stride 1 and pads of 2 gives
  // 4+2+2-2+1 = 7 rows and 9+2+2-2+1 = 12 columns. Output row 0 covers input rows -2..-1, which
  // lie wholly in the padding, so it is empty.
  for (const pool_geometry& g : table) {
    SCOPED_TRACE(testing::PrintToString(g));
    // valid() checks the hand-written sizes against each other before the test relies on them.
    ASSERT_TRUE(g.valid());
    // Inputs lie in [-3, -1], so an empty window that took 0 or a neighbour's maximum would differ
    // from the lowest float.
    const std::vector<float> x = random_f32(rng, in_shape(g).count(), -3.0f, -1.0f);
    const opp_pooling p = pool_record(g);
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE(layout == kNCHW ? "copt" : "COPT");
      const std::vector<float> xl = permute(x, kNCHW, layout, in_shape(g));
      const max_pool_result want = max_pool_ref(g, layout, xl.data(), kLowest);
      std::vector<double> want_avg = avg_pool_ref(g, layout, xl.data(), avg_divisor::inside_input);
      std::vector<float> want_max(want.value.size());
      std::vector<int64_t> want_idx = want.index;
      size_t empty = 0;
      // A NaN average marks an empty window. For each one, the reference index must be -1, and the
      // expectations become the lowest float, index 0 and average 0.
      for (size_t i = 0; i < want_avg.size(); ++i) {
        want_max[i] = float(want.value[i]);
        if (!std::isnan(want_avg[i])) continue;
        ++empty;
        ASSERT_EQ(want_idx[i], -1);
        want_max[i] = -3.4028235e38f;
        want_idx[i] = 0;
        want_avg[i] = 0.0;
      }
      // Each table row must really produce an empty window; otherwise the test would not reach the
      // case it names.
      ASSERT_GT(empty, 0u);

      TensorSet ts(&w.ws);
      _vtensor_* in = ts.f32(in_shape(g), kNCHW, x);
      _vtensor_* max_out = ts.f32_output(out_shape(g), layout);
      _vtensor_* max_out2 = ts.f32_output(out_shape(g), layout);
      _vtensor_* idx = ts.f32_output(out_shape(g), layout);
      _vtensor_* avg_out = ts.f32_output(out_shape(g), layout);
      auto max_pool = layout == kNCHW ? copt_ops_maxpooling_nchw : copt_ops_maxpooling_nhwc;
      auto avg_pool = layout == kNCHW ? copt_ops_avgpooling_nchw : copt_ops_avgpooling_nhwc;
      // Max pooling is run once without and once with an index output, and both value outputs must
      // match exactly.
      ASSERT_EQ(max_pool("", &w.ws, in, max_out, nullptr, &p), 0);
      ASSERT_EQ(max_pool("", &w.ws, in, max_out2, idx, &p), 0);
      ASSERT_EQ(avg_pool("", &w.ws, in, avg_out, &p), 0);

      EXPECT_TRUE(same_values(read_f32(max_out, layout), want_max));
      EXPECT_TRUE(same_values(read_f32(max_out2, layout), want_max));
      std::vector<int64_t> got_idx;
      // NCHW indices are read planar; NHWC indices are read in kIndexNHWC, as in the first test.
      for (float v : read_f32(idx, layout == kNCHW ? kNCHW : kIndexNHWC)) got_idx.push_back(int64_t(v));
      EXPECT_TRUE(same_values(got_idx, want_idx));
      EXPECT_TRUE(near_values(read_f32(avg_out, layout), want_avg, 1e-6, 1e-5));
    }
  }
}

// Strides so large that every window after the first starts past 2^31
// input rows or columns: those windows are empty (lowest float, 0), not
// wrapped onto rows before the buffer.
TEST(CoptPooling, WindowsStartingFarPastTheInputAreEmpty) {
  CoptWorkspace w("copt|COPT", 2);
  // The largest int32_t. Output window y starts at y * 2147483647, so window 1 starts at
  // 2147483647 and window 2 at 4294967294, which no longer fits in 32 bits.
  constexpr int32_t kHuge = 2147483647;
  // kernel h, w, stride h, w
  const int table[][4] = {{1, 1, kHuge, 1}, {1, 1, 1, kHuge}, {2, 2, kHuge, kHuge}};
  for (const auto& r : table) {
    SCOPED_TRACE(testing::Message() << "kernel " << r[0] << "x" << r[1] << " stride " << r[2] << "x" << r[3]);
    const opp_pooling p{r[0], r[1], r[2], r[3], 0, 0, 0, 0};
    // With a huge stride the output keeps 3 rows or columns, so there are two windows far past the
    // input. A stride of 1 with a 1x1 kernel over 4 gives 4.
    const int out_h = r[2] == kHuge ? 3 : 4, out_w = r[3] == kHuge ? 3 : 4;
    for (int layout : {kNCHW, kNHWC}) {
      TensorSet ts(&w.ws);
      // All ones, so every window inside the input gives 1 for both max and average.
      _vtensor_* in = ts.f32({1, 2, 4, 4}, kNCHW, std::vector<float>(32, 1.0f));
      _vtensor_* max_out = ts.f32_output({1, 2, out_h, out_w}, layout);
      _vtensor_* avg_out = ts.f32_output({1, 2, out_h, out_w}, layout);
      auto max_pool = layout == kNCHW ? copt_ops_maxpooling_nchw : copt_ops_maxpooling_nhwc;
      auto avg_pool = layout == kNCHW ? copt_ops_avgpooling_nchw : copt_ops_avgpooling_nhwc;
      ASSERT_EQ(max_pool("", &w.ws, in, max_out, nullptr, &p), 0);
      ASSERT_EQ(avg_pool("", &w.ws, in, avg_out, &p), 0);
      // Both outputs are read in NCHW order for both entries, so one index formula serves both
      // layouts.
      const std::vector<float> m = read_f32(max_out, kNCHW), a = read_f32(avg_out, kNCHW);
      for (int c = 0; c < 2; ++c)
        for (int y = 0; y < out_h; ++y)
          for (int x = 0; x < out_w; ++x) {
            const size_t i = (size_t(c) * out_h + y) * out_w + x;
            // A window is inside when its row is 0 or the height stride is ordinary, and likewise
            // for columns. For {1, 1, kHuge, 1}, only row 0 is inside.
            const bool inside = (y == 0 || r[2] != kHuge) && (x == 0 || r[3] != kHuge);
            // Empty windows hold the lowest float for max and 0 for average.
            EXPECT_EQ(m[i], inside ? 1.0f : -3.4028235e38f) << c << " " << y << " " << x;
            EXPECT_EQ(a[i], inside ? 1.0f : 0.0f) << c << " " << y << " " << x;
          }
    }
  }
}
