// Float element-wise operators against plain references: values tables,
// every length around the 4-wide body and tail over several thread counts,
// shape checks, and outputs that alias an input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "impl_copt/copt_ops.h"
#include "log_capture.h"
#include "random_fill.h"
#include "ref_eltwise.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

namespace {

const int kLengths[] = {1, 3, 4, 5, 17, 1000};
const int kThreads[] = {1, 3, 4};

std::vector<double> as_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

}  // namespace

TEST(CoptRelu, ValuesTable) {
  CoptWorkspace w("copt|COPT", 2);
  TensorSet ts(&w.ws);
  const std::vector<float> x = {-1.5f, 0.0f, 2.5f, 7.0f, -0.0f, 6.0f, 1e30f, -1e30f};
  struct row {
    const char* what;
    int (*op)(_workspace_*, _vtensor_*, _vtensor_*);
    std::vector<float> want;
  };
  const row table[] = {
      {"relu nchw",
       [](_workspace_* ws, _vtensor_* i, _vtensor_* o) { return copt_ops_relu_nchw("", ws, i, o); },
       {0, 0, 2.5f, 7, 0, 6, 1e30f, 0}},
      {"relu nhwc",
       [](_workspace_* ws, _vtensor_* i, _vtensor_* o) { return copt_ops_relu_nhwc("", ws, i, o); },
       {0, 0, 2.5f, 7, 0, 6, 1e30f, 0}},
      {"reluma 6",
       [](_workspace_* ws, _vtensor_* i, _vtensor_* o) { return copt_ops_reluma_nhwc("", ws, i, o, 6.0f); },
       {0, 0, 2.5f, 6, 0, 6, 6, 0}},
      {"reluma -1 is relu",
       [](_workspace_* ws, _vtensor_* i, _vtensor_* o) { return copt_ops_reluma_nhwc("", ws, i, o, -1.0f); },
       {0, 0, 2.5f, 7, 0, 6, 1e30f, 0}},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    _vtensor_* in = ts.f32({1, 2, 2, 2}, kNHWC, x);
    _vtensor_* out = ts.f32_output({1, 2, 2, 2}, kNHWC);
    ASSERT_EQ(r.op(&w.ws, in, out), 0);
    EXPECT_TRUE(same_values(read_f32(out, kNHWC).data(), r.want.data(), 8));
    // In place, once without a set-up pass, gives the same.
    ASSERT_EQ(r.op(&w.ws, in, in), 0);
    EXPECT_TRUE(same_values(read_f32(in, kNHWC).data(), r.want.data(), 8));
  }
}

TEST(CoptRelu, EveryLengthAndThreadCount) {
  CoptWorkspace w("COPT", 4);
  std::mt19937 rng(3);
  for (int n : kLengths) {
    for (int t : kThreads) {
      SCOPED_TRACE("length " + std::to_string(n) + ", " + std::to_string(t) + " threads");
      w.ws.nthread = t;
      TensorSet ts(&w.ws);
      const std::vector<float> x = random_f32(rng, size_t(n), -8.0f, 8.0f);
      _vtensor_* in = ts.f32({1, n, 1, 1}, kNHWC, x);
      _vtensor_* out = ts.f32_output({1, n, 1, 1}, kNHWC);
      ASSERT_EQ(copt_ops_reluma_nhwc("", &w.ws, in, out, 3.0f), 0);
      std::vector<double> want = as_double(x);
      for (double& v : want) v = std::min(std::max(v, 0.0), 3.0);
      EXPECT_TRUE(near_values(read_f32(out, kNHWC), want, 0.0, 0.0));
    }
  }
}

TEST(CoptRelu, RefusesMismatchedCountsWithoutWriting) {
  CoptWorkspace w("COPT", 2);
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.f32({1, 4, 2, 2}, kNHWC, std::vector<float>(16, 1.0f));
  _vtensor_* out = ts.f32_output({1, 4, 2, 1}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_relu_nhwc("r", &w.ws, in, out), ERR_COPT_PARAM);
  EXPECT_EQ(copt_ops_reluma_nhwc("r", &w.ws, in, nullptr, 6.0f), ERR_COPT_PARAM);
  EXPECT_TRUE(log.contains("different counts"));
  const std::vector<float> o = read_f32(out, kNHWC);
  EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](float v) { return std::isnan(v); }));
}

TEST(CoptEsum, SumsInVectorOrderForAnyInputCountAndAliasing) {
  CoptWorkspace w("copt|COPT", 4);
  std::mt19937 rng(5);
  for (int k : {0, 1, 2, 3, 4, 5, 8}) {
    for (int n : kLengths) {
      for (int alias : {-1, 0, k - 1}) {
        if (alias >= k || (alias == k - 1 && k < 2)) continue;
        SCOPED_TRACE(std::to_string(k) + " inputs of " + std::to_string(n) + ", output is input " +
                     std::to_string(alias));
        w.ws.nthread = kThreads[size_t(n) % 3];
        TensorSet ts(&w.ws);
        std::vector<_vtensor_*> inputs;
        std::vector<std::vector<float>> values;
        for (int i = 0; i < k; ++i) {
          values.push_back(random_f32(rng, size_t(n)));
          inputs.push_back(ts.f32({1, 1, 1, n}, kNHWC, values.back()));
        }
        _vtensor_* out = alias >= 0 ? inputs[size_t(alias)] : ts.f32_output({1, 1, 1, n}, kNHWC);
        // The sums as the operator forms them: ((in0 + in1) + in2) + ... in float.
        std::vector<float> want(size_t(n), 0.0f);
        for (int j = 0; j < n; ++j) {
          float s = k ? values[0][size_t(j)] : 0.0f;
          for (int i = 1; i < k; ++i) s += values[size_t(i)][size_t(j)];
          want[size_t(j)] = s;
        }
        ASSERT_EQ(copt_ops_esum_nhwc("", &w.ws, inputs, out), 0);
        EXPECT_TRUE(same_values(read_f32(out, kNHWC).data(), want.data(), size_t(n)));
      }
    }
  }
}

TEST(CoptEsum, RefusesAnInputOfAnotherCountWithoutWriting) {
  CoptWorkspace w("COPT", 2);
  TensorSet ts(&w.ws);
  std::vector<_vtensor_*> inputs = {ts.f32({1, 2, 2, 2}, kNHWC, std::vector<float>(8, 1.0f)),
                                    ts.f32({1, 2, 2, 3}, kNHWC, std::vector<float>(12, 1.0f))};
  _vtensor_* out = ts.f32_output({1, 2, 2, 2}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_esum_nhwc("sum", &w.ws, inputs, out), ERR_COPT_PARAM);
  EXPECT_TRUE(log.contains("different counts"));
  const std::vector<float> o = read_f32(out, kNHWC);
  EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](float v) { return std::isnan(v); }));
}

TEST(CoptEsum, InputHeldInTheOtherLayoutIsConverted) {
  CoptWorkspace w("COPT", 2);
  TensorSet ts(&w.ws);
  std::mt19937 rng(7);
  const shape4 s{1, 3, 2, 5};
  const std::vector<float> a = random_f32(rng, s.count()), b = random_f32(rng, s.count());
  std::vector<_vtensor_*> inputs = {ts.f32(s, kNHWC, a), ts.f32(s, kNCHW, permute(b, kNHWC, kNCHW, s))};
  _vtensor_* out = ts.f32_output(s, kNCHW);
  ASSERT_EQ(copt_ops_esum_nhwc("", &w.ws, inputs, out), 0);
  std::vector<float> want(s.count());
  for (size_t i = 0; i < want.size(); ++i) want[i] = a[i] + b[i];
  EXPECT_TRUE(same_values(read_f32(out, kNHWC).data(), want.data(), want.size()));
}
