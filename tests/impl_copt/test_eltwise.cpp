// Float element-wise operators against plain references: values tables,
// every length around the 4-wide body and tail over several thread counts,
// shape checks, and outputs that alias an input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "copt_ops.h"
#include "log_capture.h"
#include "random_fill.h"
#include "ref_eltwise.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

namespace {

// The lengths 1 and 3 fill only the tail. Length 4 fills exactly one body step, 5 adds a tail of
// 1, 17 is four body steps plus 1, and 1000 spreads across threads.
const int kLengths[] = {1, 3, 4, 5, 17, 1000};
const int kThreads[] = {1, 3, 4};

// This widens float data to double for references passed to near_values.
std::vector<double> as_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

}  // namespace

// The input includes -0.0 and ±1e30. A cap of 6 clamps 7 and 1e30 to 6, and a cap of -1 leaves the
// top unbounded, as plain relu does.
TEST(CoptRelu, ValuesTable) {
  CoptWorkspace w("copt|COPT", 2);
  TensorSet ts(&w.ws);
  const std::vector<float> x = {-1.5f, 0.0f, 2.5f, 7.0f, -0.0f, 6.0f, 1e30f, -1e30f};
  struct row {
    const char* what;
    // Captureless lambdas convert to this plain function pointer, so each row of the table can
    // hold a different entry point.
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
    // Each row makes a fresh input because the in-place run below overwrites it.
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
      // A cap of 3 clamps into [0, 3]. The zero tolerances below demand exact equality, since
      // clamping never rounds.
      ASSERT_EQ(copt_ops_reluma_nhwc("", &w.ws, in, out, 3.0f), 0);
      std::vector<double> want = as_double(x);
      for (double& v : want) v = std::min(std::max(v, 0.0), 3.0);
      EXPECT_TRUE(near_values(read_f32(out, kNHWC), want, 0.0, 0.0));
    }
  }
}

// Here the output holds 8 elements against the input's 16.
TEST(CoptRelu, RefusesMismatchedCountsWithoutWriting) {
  CoptWorkspace w("COPT", 2);
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.f32({1, 4, 2, 2}, kNHWC, std::vector<float>(16, 1.0f));
  _vtensor_* out = ts.f32_output({1, 4, 2, 1}, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_relu_nhwc("r", &w.ws, in, out), ERR_COPT_PARAM);
  // A null output is also refused.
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
      // With k of 2 or more, each length runs three times: with a fresh output, with the first
      // input as output and with the last input as output. With k = 1, only the fresh output runs.
      for (int alias : {-1, 0, k - 1}) {
        if (alias >= k || (alias == k - 1 && k < 2)) continue;
        SCOPED_TRACE(std::to_string(k) + " inputs of " + std::to_string(n) + ", output is input " +
                     std::to_string(alias));
        // The thread count depends on the length. For example, 17 % 3 = 2 picks 4 threads, and
        // 1000 % 3 = 1 picks 3.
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
          // The sum builds in float in input order, because same_values compares exactly and a
          // different order could round differently.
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
  // The second input holds 12 elements against the first's 8.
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
  // b is permuted into NCHW storage, so both inputs hold the same logical NHWC values in different
  // layouts.
  std::vector<_vtensor_*> inputs = {ts.f32(s, kNHWC, a), ts.f32(s, kNCHW, permute(b, kNHWC, kNCHW, s))};
  _vtensor_* out = ts.f32_output(s, kNCHW);
  ASSERT_EQ(copt_ops_esum_nhwc("", &w.ws, inputs, out), 0);
  std::vector<float> want(s.count());
  for (size_t i = 0; i < want.size(); ++i) want[i] = a[i] + b[i];
  // The output is stored in NCHW but read back in NHWC order, so it lines up with the
  // element-by-element sums of a and b.
  EXPECT_TRUE(same_values(read_f32(out, kNHWC).data(), want.data(), want.size()));
}

// ---- power, nolinear_map -----------------------------------------------------------------

TEST(CoptPower, LinearPathRoundsOnceAndOtherPowersUsePow) {
  CoptWorkspace w("copt|COPT", 4);
  std::mt19937 rng(9);
  struct row {
    opp_power p;
    bool linear;
  };
  // The fields go scale, shift, power. In the second row both the scale and the power lie within
  // 1e-6 of 1, so that row also counts as linear.
  const row table[] = {{{1.5f, -0.25f, 1.0f}, true},
                       {{1.0000005f, 0.0f, 1.0000001f}, true},
                       {{2.0f, 1.0f, 2.0f}, false},
                       {{0.5f, 3.0f, 0.5f}, false}};
  for (const row& r : table) {
    for (int n : kLengths) {
      for (int t : kThreads) {
        SCOPED_TRACE("power " + std::to_string(r.p.power) + ", length " + std::to_string(n) + ", " +
                     std::to_string(t) + " threads");
        w.ws.nthread = t;
        TensorSet ts(&w.ws);
        // Inputs in [0, 4) keep every base of the pow rows positive. For example, 0.5·x + 3 is at
        // least 3.
        const std::vector<float> x = random_f32(rng, size_t(n), 0.0f, 4.0f);
        _vtensor_* in = ts.f32({1, 1, 1, n}, kNCHW, x);
        _vtensor_* out = ts.f32_output({1, 1, 1, n}, kNCHW);
        // The NCHW entry runs with odd thread counts (1 and 3) and the NHWC entry runs with 4,
        // both on the same NCHW tensors.
        ASSERT_EQ((t % 2 ? copt_ops_power_nchw : copt_ops_power_nhwc)("", &w.ws, in, out, &r.p), 0);
        // A scale within 1e-6 of 1 snaps to exactly 1, as the operator does.
        const float scale = std::fabs(r.p.scale - 1.0f) < 1e-6f ? 1.0f : r.p.scale;
        std::vector<float> want(static_cast<size_t>(n));
        for (size_t i = 0; i < want.size(); ++i) {
          // fmaf rounds x·scale + shift only once, and the exact comparison below relies on that.
          const float v = std::fmaf(x[i], scale, r.p.shift);
          want[i] = r.linear ? v : std::pow(v, r.p.power);
        }
        EXPECT_TRUE(same_values(read_f32(out, kNCHW).data(), want.data(), want.size()));
      }
    }
  }
  // Scale within 1e-6 of 1 with shift 0 and power 1 returns the input; power 2 with scale 2, shift 1 maps 1
  // to 9.
  TensorSet ts(&w.ws);
  _vtensor_* in = ts.f32({1, 1, 1, 2}, kNCHW, {0.3f, 1.0f});
  _vtensor_* out = ts.f32_output({1, 1, 1, 2}, kNCHW);
  // For square, 1·2 + 1 = 3 and 3² = 9.
  const opp_power same{1.0000005f, 0.0f, 1.0f}, square{2.0f, 1.0f, 2.0f};
  ASSERT_EQ(copt_ops_power_nchw("", &w.ws, in, out, &same), 0);
  EXPECT_EQ(read_f32(out, kNCHW), (std::vector<float>{0.3f, 1.0f}));
  ASSERT_EQ(copt_ops_power_nchw("", &w.ws, in, out, &square), 0);
  EXPECT_EQ(read_f32(out, kNCHW)[1], 9.0f);
}

TEST(CoptNolinearMap, TanhSigmoidAndUnknownNames) {
  CoptWorkspace w("copt|COPT", 2);
  std::mt19937 rng(10);
  const std::vector<float> x = random_f32(rng, 37, -9.0f, 9.0f);
  for (bool nhwc : {false, true}) {
    TensorSet ts(&w.ws);
    _vtensor_* in = ts.f32({1, 37, 1, 1}, kNCHW, x);
    _vtensor_* out = ts.f32_output({1, 37, 1, 1}, kNCHW);
    // Both entries share one signature, so a single pointer selects between them.
    auto map = nhwc ? copt_ops_nolinear_map_nhwc : copt_ops_nolinear_map_nchw;
    ASSERT_EQ(map("", &w.ws, in, out, "tanh", nullptr), 0);
    std::vector<float> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) want[i] = std::tanh(x[i]);
    EXPECT_TRUE(same_values(read_f32(out, kNCHW).data(), want.data(), want.size()));
    ASSERT_EQ(map("", &w.ws, in, out, "sigmoid", nullptr), 0);
    // The reference takes a float exp, then divides in double and rounds once to float.
    for (size_t i = 0; i < x.size(); ++i) want[i] = float(1.0 / (1.0 + double(std::exp(-x[i]))));
    EXPECT_TRUE(same_values(read_f32(out, kNCHW).data(), want.data(), want.size()));
    // An unknown name is an error; the output keeps what it held.
    LogCapture log;
    EXPECT_EQ(map("", &w.ws, in, out, "relu6", nullptr), ERR_COPT_PARAM);
    // A null map name is refused just as an unknown one is.
    EXPECT_EQ(map("", &w.ws, in, out, nullptr, nullptr), ERR_COPT_PARAM);
    EXPECT_TRUE(log.contains("unknown map"));
    EXPECT_TRUE(same_values(read_f32(out, kNCHW).data(), want.data(), want.size()));
  }
  TensorSet ts(&w.ws);
  _vtensor_* zero = ts.f32({1, 1, 1, 1}, kNCHW, {0.0f});
  _vtensor_* half = ts.f32_output({1, 1, 1, 1}, kNCHW);
  ASSERT_EQ(copt_ops_nolinear_map_nchw("", &w.ws, zero, half, "sigmoid", nullptr), 0);
  // sigmoid(0) is exactly 0.5 in float.
  EXPECT_EQ(read_f32(half, kNCHW)[0], 0.5f);
}

// ---- emul, mul -----------------------------------------------------------------------------

TEST(CoptMul, EmulOfSeveralInputsWithTheOutputAnyOfThem) {
  CoptWorkspace w("COPT", 2);
  std::mt19937 rng(11);
  const shape4 s{1, 5, 3, 7};
  // The alias values -1 through 2 give a fresh output and then each of the three inputs as the
  // output.
  for (int alias : {-1, 0, 1, 2}) {
    SCOPED_TRACE("output is input " + std::to_string(alias));
    TensorSet ts(&w.ws);
    std::vector<std::vector<float>> v;
    std::vector<_vtensor_*> inputs;
    for (int i = 0; i < 3; ++i) {
      v.push_back(random_f32(rng, s.count()));
      inputs.push_back(ts.f32(s, kNHWC, v.back()));
    }
    _vtensor_* out = alias >= 0 ? inputs[size_t(alias)] : ts.f32_output(s, kNHWC);
    ASSERT_EQ(copt_ops_emul_nhwc("", &w.ws, inputs, out), 0);
    std::vector<float> want(s.count());
    // The products are formed in float as (v0·v1)·v2, in input order.
    for (size_t i = 0; i < want.size(); ++i) want[i] = v[0][i] * v[1][i] * v[2][i];
    EXPECT_TRUE(same_values(read_f32(out, kNHWC).data(), want.data(), want.size()));
  }
}

TEST(CoptMul, EqualShapesGoToEmulAndBroadcastsFollowTheRule) {
  CoptWorkspace w("COPT", 2);
  std::mt19937 rng(12);
  const shape4 full{2, 6, 3, 5};
  struct row {
    shape4 a, b;
  };
  // Each dimension of an input either equals the full shape or is 1. For example, {2,1,3,1} ×
  // {1,6,1,5} both expand to {2,6,3,5}.
  const row table[] = {
      {full, full},         {{1, 6, 1, 1}, full},         {full, {1, 6, 1, 1}},
      {{2, 6, 1, 1}, full}, {{1, 1, 1, 1}, full},         {full, {1, 1, 1, 1}},
      {{1, 1, 3, 5}, full}, {{2, 1, 3, 1}, {1, 6, 1, 5}}, {{1, 6, 3, 1}, full},
  };
  for (const row& r : table) {
    SCOPED_TRACE(testing::PrintToString(r.a) + " x " + testing::PrintToString(r.b));
    TensorSet ts(&w.ws);
    const std::vector<float> va = random_f32(rng, r.a.count()), vb = random_f32(rng, r.b.count());
    std::vector<_vtensor_*> inputs = {ts.f32(r.a, kNHWC, va), ts.f32(r.b, kNHWC, vb)};
    _vtensor_* out = ts.f32_output(full, kNHWC);
    const int calls = w.ws.call_index;
    ASSERT_EQ(copt_ops_mul_nhwc("", &w.ws, inputs, out), 0);
    // Equal shapes add two to the counter and broadcasts add one.
    EXPECT_EQ(w.ws.call_index - calls, r.a == r.b ? 2 : 1);
    const std::vector<double> want =
        eltwise_product({broadcast(std::vector<double>(va.begin(), va.end()), r.a, full, kNHWC),
                         broadcast(std::vector<double>(vb.begin(), vb.end()), r.b, full, kNHWC)});
    EXPECT_TRUE(near_values(read_f32(out, kNHWC), want, 0.0, 1e-7));
  }
  // Neither equal nor 1 along a dimension: refused, the output untouched.
  TensorSet ts(&w.ws);
  // A channel count of 3 against 6 is neither equal nor 1.
  std::vector<_vtensor_*> bad = {ts.f32({1, 3, 1, 1}, kNHWC, {1, 2, 3}),
                                 ts.f32(full, kNHWC, random_f32(rng, full.count()))};
  _vtensor_* out = ts.f32_output(full, kNHWC);
  LogCapture log;
  EXPECT_EQ(copt_ops_mul_nhwc("m", &w.ws, bad, out), ERR_COPT_PARAM);
  EXPECT_TRUE(log.contains("do not broadcast"));
  const std::vector<float> o = read_f32(out, kNHWC);
  EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](float v) { return std::isnan(v); }));
}

// ---- prelu, scale, batchnorm ------------------------------------------------------------------

TEST(CoptPerChannel, PreluScaleAndBatchnormInBothLayouts) {
  CoptWorkspace w("copt|COPT", 2);
  std::mt19937 rng(13);
  const shape4 s{2, 5, 3, 4};
  const std::vector<float> x = random_f32(rng, s.count(), -3.0f, 3.0f);
  const std::vector<float> a = random_f32(rng, 5, 0.5f, 2.0f), b = random_f32(rng, 5);
  for (int layout : {kNCHW, kNHWC}) {
    SCOPED_TRACE(layout == kNCHW ? "copt" : "COPT");
    const bool nhwc = layout == kNHWC;
    TensorSet ts(&w.ws);
    // The input is held in the other layout: the entry must convert it.
    _vtensor_* in = ts.f32(s, nhwc ? kNCHW : kNHWC, permute(x, kNCHW, nhwc ? kNCHW : kNHWC, s));
    _vtensor_* ta = ts.f32({1, 5, 1, 1}, kNCHW, a);
    _vtensor_* tb = ts.f32({1, 5, 1, 1}, kNCHW, b);
    std::vector<float> prelu(s.count()), scale(s.count()), scale_nb(s.count()), bn(s.count());
    for (size_t i = 0; i < x.size(); ++i) {
      // The channel comes from NCHW order. For example, with h·w = 12, i = 30 gives 30 / 12 = 2,
      // and 2 % 5 = 2.
      const size_t ch = (i / size_t(s.h * s.w)) % size_t(s.c);
      prelu[i] = x[i] > 0 ? x[i] : x[i] * a[ch];
      // The NHWC reference multiplies and then adds, rounding twice. The NCHW reference uses fmaf,
      // rounding once.
      scale[i] = nhwc ? x[i] * a[ch] + b[ch] : std::fmaf(x[i], a[ch], b[ch]);
      scale_nb[i] = x[i] * a[ch];
      // Batchnorm subtracts t1 and divides by t2, per channel.
      bn[i] = (x[i] - a[ch]) / b[ch];
    }
    struct op_case {
      const char* what;
      // std::function is used because these lambdas capture the tensors and the layout flag.
      std::function<int(_vtensor_*)> run;
      const std::vector<float>* want;
    };
    const op_case ops[] = {
        {"prelu",
         [&](_vtensor_* o) {
           return (nhwc ? copt_ops_prelu_nhwc : copt_ops_prelu_nchw)("", &w.ws, in, o, ta);
         },
         &prelu},
        {"scale",
         [&](_vtensor_* o) {
           return (nhwc ? copt_ops_scale_nhwc : copt_ops_scale_nchw)("", &w.ws, in, o, ta, tb);
         },
         &scale},
        {"scale without bias",
         [&](_vtensor_* o) {
           return (nhwc ? copt_ops_scale_nhwc : copt_ops_scale_nchw)("", &w.ws, in, o, ta, nullptr);
         },
         &scale_nb},
        {"batchnorm",
         [&](_vtensor_* o) {
           return (nhwc ? copt_ops_batchnorm_nhwc : copt_ops_batchnorm_nchw)("", &w.ws, in, o, ta, tb);
         },
         &bn},
    };
    for (const op_case& op : ops) {
      SCOPED_TRACE(op.what);
      _vtensor_* out = ts.f32_output(s, layout);
      ASSERT_EQ(op.run(out), 0);
      // Each output stays in the entry's own layout, but it is read back in NCHW to match the
      // references.
      EXPECT_TRUE(same_values(read_f32(out, kNCHW).data(), op.want->data(), x.size(), where{s, kNCHW}));
    }
    // A parameter tensor with too few channels is refused.
    _vtensor_* short_a = ts.f32({1, 4, 1, 1}, kNCHW, {1, 1, 1, 1});
    _vtensor_* out = ts.f32_output(s, layout);
    LogCapture log;
    EXPECT_EQ((nhwc ? copt_ops_scale_nhwc : copt_ops_scale_nchw)("", &w.ws, in, out, short_a, tb),
              ERR_COPT_PARAM);
    EXPECT_EQ((nhwc ? copt_ops_prelu_nhwc : copt_ops_prelu_nchw)("", &w.ws, in, out, short_a),
              ERR_COPT_PARAM);
  }
  // batchnorm with t1 = 1 and t2 = 2 maps 5 to 2; scale in place.
  TensorSet ts(&w.ws);
  _vtensor_* v = ts.f32({1, 1, 1, 1}, kNCHW, {5.0f});
  _vtensor_* one = ts.f32({1, 1, 1, 1}, kNCHW, {1.0f});
  _vtensor_* two = ts.f32({1, 1, 1, 1}, kNCHW, {2.0f});
  // This runs in place, and (5 − 1) / 2 = 2.
  ASSERT_EQ(copt_ops_batchnorm_nchw("", &w.ws, v, v, one, two), 0);
  EXPECT_EQ(read_f32(v, kNCHW)[0], 2.0f);
  // This is also in place: 2·2 + 1 returns the value to 5.
  ASSERT_EQ(copt_ops_scale_nhwc("", &w.ws, v, v, two, one), 0);
  EXPECT_EQ(read_f32(v, kNCHW)[0], 5.0f);
}

// scale makes its output a copy of the input first: an output quantised
// otherwise takes a uint8 input's quantisations (current and pending) and is
// read in them; a float input leaves the output's own. The input itself is
// not converted.
TEST(CoptPerChannel, ScaleOutputTakesTheInputsKindAndQuantisation) {
  CoptWorkspace w("copt|COPT", 2);
  const shape4 s{1, 2, 2, 3};
  const std::vector<uint8_t> codes = {10, 12, 14, 16, 18, 20, 9, 8, 30, 40, 50, 255};
  const std::vector<float> a = {0.5f, 2.0f}, b = {1.25f, -1.0f};
  const quant in_now{0.5f, 10}, in_next{0.25f, 3}, out_now{2.0f, 100}, out_next{4.0f, 50};
  for (bool u8_input : {true, false}) {
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE(::testing::Message()
                   << (u8_input ? "uint8" : "float") << " input, " << (layout == kNHWC ? "COPT" : "copt"));
      TensorSet ts(&w.ws);
      std::vector<float> x(codes.size());
      // Float values decode the codes with the input's current quantisation. For example, code 30
      // gives 0.5·(30 − 10) = 10.
      for (size_t i = 0; i < codes.size(); ++i) x[i] = in_now.scale * float(codes[i] - in_now.zero_point);
      _vtensor_* in = u8_input ? ts.u8(s, layout, permute(codes, kNCHW, layout, s), in_now)
                               : ts.f32(s, layout, permute(x, kNCHW, layout, s));
      set_quant(in, in_now);
      set_next_quant(in, in_next);
      _vtensor_* out = ts.f32_output(s, layout);
      set_quant(out, out_now);
      set_next_quant(out, out_next);
      _vtensor_* ta = ts.f32({1, 2, 1, 1}, kNCHW, a);
      _vtensor_* tb = ts.f32({1, 2, 1, 1}, kNCHW, b);
      ASSERT_EQ((layout == kNHWC ? copt_ops_scale_nhwc : copt_ops_scale_nchw)("", &w.ws, in, out, ta, tb), 0);
      // A uint8 input hands over its own pair of quantisations, while a float input leaves the
      // output's pair in place.
      const quant now = u8_input ? in_now : out_now, next = u8_input ? in_next : out_next;
      EXPECT_EQ(out->scale, now.scale);
      EXPECT_EQ(out->zero_point, now.zero_point);
      EXPECT_EQ(out->next_scale, next.scale);
      EXPECT_EQ(out->next_zero_point, next.zero_point);
      std::vector<float> want(x.size());
      // In NCHW with h·w = 6, i / 6 is the channel. For example, code 255 at i = 11 gives 122.5·2
      // − 1 = 244.
      for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] * a[i / 6] + b[i / 6];  // exact in float
      EXPECT_EQ(read_f32(out, kNCHW), want);
      if (u8_input) {
        // The uint8 input keeps its kind and its codes after the call.
        EXPECT_EQ(in->kind, KIND_HOST_U8);
        EXPECT_EQ(read_u8(in, kNCHW), codes);
      }
    }
  }
}
