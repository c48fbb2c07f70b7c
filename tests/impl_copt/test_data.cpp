// The data operator: 8-bit frames to float, (x - mean[c]) * scale.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "copt_ops.h"
#include "log_capture.h"
#include "random_fill.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

// Each row sets the workspace thread count before its tensors are made, so every shape runs with
// its own count of threads.
TEST(CoptData, NhwcMatchesDefinitionForEveryPathAndThreadCount) {
  CoptWorkspace w("COPT", 4);
  std::mt19937 rng(3);
  struct row {
    int n, c, h, w, threads;
  };
  // The channel counts 1 and 3 take one path and 2 and 4 take the other. The widths 17, 7, 9 and 5
  // are not multiples of 4, and the last row spreads 7 threads over a single pixel.
  const row table[] = {{1, 3, 1, 17, 1}, {1, 3, 128, 128, 4}, {1, 1, 3, 7, 3}, {1, 1, 64, 64, 4},
                       {2, 3, 5, 9, 2},  {1, 4, 3, 5, 3},     {2, 2, 4, 4, 1}, {1, 3, 1, 1, 7}};
  for (const row& r : table) {
    const shape4 s{r.n, r.c, r.h, r.w};
    SCOPED_TRACE(testing::PrintToString(s) + ", " + std::to_string(r.threads) + " threads");
    w.ws.nthread = r.threads;
    TensorSet ts(&w.ws);
    const std::vector<uint8_t> x = random_u8(rng, s.count());
    const std::vector<float> mean = random_f32(rng, size_t(r.c), 0.0f, 255.0f);
    const float scale = 0.0173f;
    _vtensor_* in = ts.u8(s, kNHWC, x);
    _vtensor_* out = ts.f32_output(s, kNHWC);
    _vtensor_* m = ts.f32({1, r.c, 1, 1}, kNCHW, mean);
    // This is a snapshot of the call counter, so the check below sees only the increments made by
    // this one call.
    const int calls = w.ws.call_index;
    ASSERT_EQ(copt_ops_data_nhwc("data", &w.ws, in, out, m, scale), 0);
    // Channel counts other than 1 and 3 take the sample-by-sample path, which counts twice.
    EXPECT_EQ(w.ws.call_index - calls, r.c == 1 || r.c == 3 ? 1 : 2);
    std::vector<double> want(s.count());
    // In NHWC the channel is the innermost index, so the mean index is i % c. For example, with c
    // = 3 element 7 uses mean[1].
    for (size_t i = 0; i < want.size(); ++i) want[i] = (double(x[i]) - mean[i % size_t(r.c)]) * scale;
    EXPECT_TRUE(near_values(read_f32(out, kNHWC), want, 1e-5, 1e-6));
  }
}

TEST(CoptData, PortraitNormalisation) {
  CoptWorkspace w("COPT", 4);
  TensorSet ts(&w.ws);
  std::vector<uint8_t> x(3 * 20);
  // Odd positions hold 255 and even positions hold 0, so the expected values alternate.
  for (size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? 255 : 0;
  _vtensor_* in = ts.u8({1, 3, 4, 5}, kNHWC, x);
  _vtensor_* out = ts.f32_output({1, 3, 4, 5}, kNHWC);
  _vtensor_* m = ts.f32({1, 3, 1, 1}, kNCHW, {128.0f, 128.0f, 128.0f});
  // The scale 0.0078125 is 1/128. With mean 128, 255 gives 127/128 = 0.9921875 and 0 gives -1, and
  // both are exact in float, so the check uses EXPECT_EQ.
  ASSERT_EQ(copt_ops_data_nhwc("data", &w.ws, in, out, m, 0.0078125f), 0);
  const std::vector<float> got = read_f32(out, kNHWC);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? 0.9921875f : -1.0f) << i;
}

TEST(CoptData, RefusesMismatchedShapesAndShortMeanWithoutWriting) {
  CoptWorkspace w("COPT", 2);
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.u8({1, 3, 4, 4}, kNHWC, std::vector<uint8_t>(48, 7));
  // This output is one column narrower than the input (12 elements against 48).
  _vtensor_* small = ts.f32_output({1, 3, 4, 3}, kNHWC);
  _vtensor_* out = ts.f32_output({1, 3, 4, 4}, kNHWC);
  _vtensor_* mean3 = ts.f32({1, 3, 1, 1}, kNCHW, {1, 2, 3});
  // This mean holds two values for an input with three channels.
  _vtensor_* mean2 = ts.f32({1, 2, 1, 1}, kNCHW, {1, 2});
  LogCapture log;
  EXPECT_EQ(copt_ops_data_nhwc("d", &w.ws, in, small, mean3, 1.0f), ERR_COPT_PARAM);
  EXPECT_EQ(copt_ops_data_nhwc("d", &w.ws, in, out, mean2, 1.0f), ERR_COPT_PARAM);
  EXPECT_EQ(copt_ops_data_nhwc("d", &w.ws, in, out, nullptr, 1.0f), ERR_COPT_PARAM);
  // Output tensors start out all NaN. Any value that is not NaN after the three refused calls
  // would show that a refused call still wrote.
  for (_vtensor_* t : {small, out}) {
    const std::vector<float> o = read_f32(t, kNHWC);
    EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](float v) { return std::isnan(v); }));
  }
}
