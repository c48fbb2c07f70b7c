// The float backend's conventions: its slot tables and registry, the split
// of threaded work, and the fused-activation hand-shake between a
// convolution and the in-place activation after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "compare.h"
#include "copt_fixture.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "impl_ids.h"
#include "op_traits.h"
#include "random_fill.h"
#include "ref_conv.h"
#include "tensor_factory.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "zest_log.h"

using namespace testsupport;

namespace {

// Ids with a non-null entry in each table.
std::multiset<int32_t> registered(const _workspace_& ws) {
  // A multiset, so count(id) gives how many non-null slots an implementation id fills across every
  // table in op_impls.
  std::multiset<int32_t> ids;
  for (const auto& table : ws.op_impls) {
    for (const auto& [id, fn] : table) {
      // Null entries are skipped, so a slot that exists but holds no function does not count for
      // its id.
      if (fn) ids.insert(id);
    }
  }
  return ids;
}

}  // namespace

// Each filter is checked for how many slots each layout fills and for one shared pool registry,
// then again after both registrars are called a second time.
TEST(CoptRegistration, SlotTablesAndOneSharedRegistry) {
  struct row {
    const char* filter;
    size_t nchw, nhwc;
  };
  // "copt" alone fills 21 IMPL_COPT slots and no NHWC ones, "COPT" 24 IMPL_COPT_NHWC slots and no
  // NCHW ones. Adding the unknown name QOPT changes nothing, and naming both fills both counts.
  const row table[] = {{"copt", 21, 0}, {"COPT", 0, 24}, {"COPT|QOPT", 0, 24}, {"copt|COPT", 21, 24}};
  for (const row& r : table) {
    SCOPED_TRACE(r.filter);
    CoptWorkspace w(r.filter, 3);
    ASSERT_EQ(w.init_status, 0);
    const std::multiset<int32_t> ids = registered(w.ws);
    EXPECT_EQ(ids.count(IMPL_COPT), r.nchw);
    EXPECT_EQ(ids.count(IMPL_COPT_NHWC), r.nhwc);
    // The registry hangs off the runtime and must hold exactly one pool, whichever layouts the
    // filter selected.
    workers_pools* registry = w.ws.runtime->copt_pools;
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->pools.size(), 1u);
    ZEST::WorkersPool* pool = get_workers_pool(&w.ws);
    ASSERT_NE(pool, nullptr);
    // The test expects the pool to have no workers right after init, even though nthread is 3
    // here.
    EXPECT_EQ(pool->worker_count(), 0u);

    // Registering again replaces the entries with themselves and keeps the registry.
    const auto before = w.ws.op_impls;
    // The second registration must keep the same registry and pool pointers rather than make new
    // ones.
    impl_copt_nchw(&w.ws);
    impl_copt_nhwc(&w.ws);
    EXPECT_EQ(w.ws.runtime->copt_pools, registry);
    EXPECT_EQ(get_workers_pool(&w.ws), pool);
    // The whole table is compared only when the filter already registered both halves. Otherwise
    // these two calls may fill the half that the filter left out.
    if (r.nchw && r.nhwc) {
      EXPECT_EQ(w.ws.op_impls, before);
    }
  }
  // The slots of operators that "COPT" has and "copt" lacks, and the reverse.
  CoptWorkspace w("copt|COPT");
  // Clamped ReLU exists only in the NHWC table, upsampling only in the NCHW one, and deconvolution
  // in neither. The NHWC convolution slot holds exactly copt_ops_conv_nhwc.
  EXPECT_NE(zest_find<OP_RELUMA>(&w.ws, IMPL_COPT_NHWC), nullptr);
  EXPECT_EQ(zest_find<OP_RELUMA>(&w.ws, IMPL_COPT), nullptr);
  EXPECT_NE(zest_find<OP_UPSAMPLING>(&w.ws, IMPL_COPT), nullptr);
  EXPECT_EQ(zest_find<OP_UPSAMPLING>(&w.ws, IMPL_COPT_NHWC), nullptr);
  EXPECT_EQ(zest_find<OP_DECONV>(&w.ws, IMPL_COPT), nullptr);
  EXPECT_EQ(zest_find<OP_CONV>(&w.ws, IMPL_COPT_NHWC), copt_ops_conv_nhwc);
}

// ---- Threaded launch ----------------------------------------------------------------

namespace {

// Sinks shared by every share of a launch. They are held by pointer, so each copy of the job that
// a task holds writes into the same vectors.
struct probe_job {
  // One mutex guards both vectors, because shares run on several threads at once.
  std::mutex* lock;
  std::vector<std::array<int, 3>>* ranges;  // index, first, end
  std::vector<std::thread::id>* threads;
};

// The range body. Under the lock it records the share's index, its half-open range, and the thread
// that ran it, so the test can rebuild the partition afterwards.
void probe(const probe_job& j, int index, int first, int end) {
  std::lock_guard<std::mutex> hold(*j.lock);
  j.ranges->push_back({index, first, end});
  j.threads->push_back(std::this_thread::get_id());
}

// Counts task destructor runs, which tells how many task objects a launch built and released.
std::atomic<int> g_destroyed{0};

// Differs from the plain range task only by counting its own destruction.
class probe_task final : public copt_range_task<probe_job, probe> {
 public:
  ~probe_task() override { ++g_destroyed; }
};

}  // namespace

// Each (extent, n) pair is launched once and the recorded ranges are checked against the split
// rule.
TEST(CoptLaunch, SharesPartitionTheExtentAndTheLastRunsOnTheCaller) {
  CoptWorkspace w("COPT", 8);
  // The cases cover an empty extent, n = 1, extent equal to n, and extent smaller than n (2 over
  // 8). In the last case per is 0 and the final share gets everything.
  const std::pair<int, int> table[] = {{0, 1}, {3, 4}, {9, 4}, {100, 3}, {7, 7}, {5, 1}, {2, 8}};
  for (const auto& [extent, n] : table) {
    SCOPED_TRACE("extent " + std::to_string(extent) + ", " + std::to_string(n) + " tasks");
    std::mutex lock;
    std::vector<std::array<int, 3>> ranges;
    std::vector<std::thread::id> threads;
    const probe_job job{&lock, &ranges, &threads};
    g_destroyed = 0;
    // The launch counter must rise by exactly one per copt_launch call, whatever n is.
    const int64_t launches = copt_launch_counter();
    copt_launch<probe_task>(&w.ws, job, extent, n);
    EXPECT_EQ(copt_launch_counter(), launches + 1);
    // n task objects are destroyed when n > 1 and none when n == 1, so a single share builds no
    // task object by this count.
    EXPECT_EQ(g_destroyed, n > 1 ? n : 0);
    // per is floor(extent / n). For extent 9 and n 4, per is 2 and the shares are [0,2), [2,4),
    // [4,6) and [6,9): the last share takes the remainder.
    const int per = extent / n;
    std::vector<int> covered(size_t(extent), 0);
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto& [index, first, end] = ranges[i];
      EXPECT_EQ(first, index * per);
      EXPECT_EQ(end, index == n - 1 ? extent : (index + 1) * per);
      for (int e = first; e < end; ++e) ++covered[size_t(e)];
      // The last share must run on the calling thread, not on a pool worker.
      if (index == n - 1) {
        EXPECT_EQ(threads[i], std::this_thread::get_id());
      }
    }
    // Every element is covered exactly once: no gap and no overlap between shares. For extent 0
    // this holds with no elements at all.
    EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int c) { return c == 1; }));
  }
}

// ---- Fused-activation hand-shake --------------------------------------------------------

namespace {

// A 3-channel stride-2 convolution (a clamping variant) and its unfused reference.
struct tiny_conv {
  // The geometry the reference convolution uses. The operator entry reads param and the tensors
  // below instead.
  conv_geometry g{};
  std::vector<float> in, weight, bias;
  std::vector<double> want;
  opp_conv param{};
  _vtensor_ *tin = nullptr, *tout = nullptr, *tw = nullptr, *tb = nullptr;

  tiny_conv(TensorSet& ts, std::mt19937& rng) {
    g = conv_geometry_grid(3, 16, 16, 3, 3, 1, 1, 0, 0, 1, 1, 2, 2);
    // The grid call leaves the output channel count to be set afterwards, here to 8.
    g.out_c = 8;
    in = random_f32(rng, conv_input_count(g), -4.0f, 4.0f);
    weight = random_f32(rng, conv_weight_count(g));
    bias = random_f32(rng, 8);
    // The reference is computed in float64 with no activation. Inputs drawn from [-4, 4] push some
    // outputs above 6, so a clip at 6 changes results.
    want = conv_ref(g, kNHWC, in.data(), weight.data(), kNHWC, bias.data());
    // The operator parameters that copt_ops_conv_nhwc reads for this layer.
    param = opp_conv{8, 3, 3, 0, 0, 1, 1, 2, 2, 1, 1, 1, 0, 1, 0, -1.0f};
    // The tensors are built from the same vectors as the reference, so the entry and conv_ref see
    // identical data. The bias is a planar 1x8x1x1 tensor.
    tin = ts.f32({1, 3, 16, 16}, kNHWC, in);
    tout = ts.f32_output({1, 8, g.out_h, g.out_w}, kNHWC);
    tw = ts.f32({8, 3, 3, 3}, kNHWC, weight);
    tb = ts.f32({1, 8, 1, 1}, kNCHW, bias);
  }
  // Goes through the dispatching NHWC entry, so routing and the fuse marking both take part.
  int run(_workspace_* ws) { return copt_ops_conv_nhwc("conv", ws, tin, tout, tw, tb, &param); }
  // The reference clamped element by element to [lo, hi]. With hi set to infinity this is a plain
  // ReLU.
  std::vector<double> clamped(double lo, double hi) const {
    std::vector<double> v = want;
    for (double& x : v) x = std::min(std::max(x, lo), hi);
    return v;
  }
};

// Passed as the absolute tolerance, with the relative tolerance 0.
constexpr double kTol = 1e-5;

}  // namespace

// A set-up pass followed by an in-place clamped ReLU must fold the clip into the convolution's
// output tensor. The later run frames then clip inside the convolution.
TEST(CoptHandshake, InPlaceRelumaFoldsIntoTheConvolution) {
  CoptWorkspace w("COPT", 3);
  std::mt19937 rng(1);
  TensorSet ts(&w.ws);
  tiny_conv c(ts, rng);
  // The set-up pass: entries record their decisions instead of computing.
  w.ws.prepare_run = true;
  ASSERT_EQ(c.run(&w.ws), 0);
  ASSERT_EQ(copt_ops_reluma_nhwc("act", &w.ws, c.tout, c.tout, 6.0f), 0);
  // After set-up the output carries fuse_state 2, act_fused 1 and act_max 6.0, which the
  // convolution reads on later runs.
  EXPECT_EQ(c.tout->fuse_state, 2);
  EXPECT_EQ(c.tout->act_fused, 1);
  EXPECT_EQ(c.tout->act_max, 6.0f);
  w.ws.prepare_run = false;
  // Two frames show that the marking persists beyond the first run.
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_EQ(c.run(&w.ws), 0);
    const int64_t launches = copt_launch_counter();
    const int calls = w.ws.call_index;
    ASSERT_EQ(copt_ops_reluma_nhwc("act", &w.ws, c.tout, c.tout, 6.0f), 0);
    // The activation launches nothing, because the convolution already clipped, yet it still
    // counts as one call.
    EXPECT_EQ(copt_launch_counter(), launches);
    EXPECT_EQ(w.ws.call_index, calls + 1);
    EXPECT_TRUE(near_values(read_f32(c.tout, kNHWC), c.clamped(0.0, 6.0), kTol, 0.0));
  }
}

// Activations that cannot fold must still produce the right values.
TEST(CoptHandshake, WhatDoesNotFoldComputesItself) {
  std::mt19937 rng(2);
  struct step {
    bool reluma;
    float max;
  };
  struct row {
    const char* what;
    bool setup;
    std::vector<step> steps;
    double lo, hi;
    bool out_of_place;
  };
  // Rows whose activation is a plain ReLU use infinity as the upper bound of the expected clamp.
  const double inf = INFINITY;
  // Each row lists whether a set-up pass runs, the activations in order, the expected clamp range,
  // and whether the activation writes a separate tensor.
  const row table[] = {
      {"relu after a marked convolution", true, {{false, 0.0f}}, 0.0, inf, false},
      {"reluma then relu keeps the clip", true, {{true, 6.0f}, {false, 0.0f}}, 0.0, 6.0, false},
      {"reluma with a negative maximum is a relu", true, {{true, -1.0f}}, 0.0, inf, false},
      {"no set-up pass: nothing folds", false, {{true, 6.0f}}, 0.0, 6.0, false},
      {"out-of-place reluma", true, {{true, 6.0f}}, 0.0, 6.0, true},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.what);
    CoptWorkspace w("COPT", 2);
    TensorSet ts(&w.ws);
    tiny_conv c(ts, rng);
    // If no reference value exceeds 6, a missing clip would pass unnoticed.
    ASSERT_GT(*std::max_element(c.want.begin(), c.want.end()), 6.0) << "the clip must bite";
    // Out-of-place rows write to a fresh tensor of the convolution output's shape. The other rows
    // write back into c.tout.
    _vtensor_* out = r.out_of_place ? ts.f32_output(shape_of(c.tout), kNHWC) : c.tout;
    // The steps run in order, each reading c.tout. In place, a later step sees the earlier step's
    // result, so a ReLU after a clamp at 6 must keep the clip.
    auto activations = [&] {
      for (const step& s : r.steps) {
        // A ReLU step ignores s.max.
        const int ret = s.reluma ? copt_ops_reluma_nhwc("act", &w.ws, c.tout, out, s.max)
                                 : copt_ops_relu_nhwc("act", &w.ws, c.tout, out);
        ASSERT_EQ(ret, 0);
      }
    };
    // Only rows that ask for it get the set-up pass, so the no-set-up row shows that without
    // marking the activation computes everything itself.
    if (r.setup) {
      w.ws.prepare_run = true;
      ASSERT_EQ(c.run(&w.ws), 0);
      activations();
      w.ws.prepare_run = false;
    }
    // The real run: the convolution and then the same activations.
    ASSERT_EQ(c.run(&w.ws), 0);
    activations();
    EXPECT_TRUE(near_values(read_f32(out, kNHWC), c.clamped(r.lo, r.hi), kTol, 0.0));
    if (r.out_of_place) {
      // The convolution's own output is not clamped.
      EXPECT_TRUE(near_values(read_f32(c.tout, kNHWC), c.want, kTol, 0.0));
    }
  }
}

// ---- Set-up pass ------------------------------------------------------------------------

TEST(CoptSetUpPass, EveryEntryCountsOnceAndWritesNothing) {
  // Every entry of both layouts is called once during the set-up pass, and none may write its
  // output.
  CoptWorkspace w("copt|COPT", 2);
  TensorSet ts(&w.ws);
  const shape4 s{1, 4, 4, 4};
  // All-ones float input, 64 elements for shape 1x4x4x4.
  std::vector<float> ones(s.count(), 1.0f);
  _vtensor_* in = ts.f32(s, kNHWC, ones);
  // The data entries take an 8-bit input.
  _vtensor_* in_u8 = ts.u8(s, kNHWC, std::vector<uint8_t>(s.count(), 1));
  _vtensor_* out = ts.f32_output(s, kNHWC);
  // One value per channel, used as mean, variance, scale, slope or bias, and as the index tensor
  // of one max-pooling row.
  _vtensor_* per_c = ts.f32({1, 4, 1, 1}, kNCHW, {1, 1, 1, 1});
  // 4 x 4 x 3 x 3 = 144 weights for the 3x3 convolution.
  _vtensor_* w3 = ts.f32({4, 4, 3, 3}, kNCHW, std::vector<float>(144, 1.0f));
  // 64 inputs (4 x 4 x 4) times 4 outputs give the 256 inner-product weights.
  _vtensor_* wfc = ts.f32({1, 1, 64, 4}, kNHWC, std::vector<float>(256, 1.0f));
  _vtensor_* fc_out = ts.f32_output({1, 4, 1, 1}, kNHWC);
  // The same tensor twice feeds the entries that take several inputs.
  std::vector<_vtensor_*> two = {in, in};
  // A single 1x2x4x4 output for the split entries.
  std::vector<_vtensor_*> outs = {ts.f32_output({1, 2, 4, 4}, kNHWC)};
  // Layer parameters for the NCHW convolution row.
  const opp_conv conv{4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, -1.0f};
  const opp_pooling pool{2, 2, 1, 1, 0, 0, 1, 1};
  const opp_interp interp{0};
  const opp_power power{2.0f, 1.0f, 1.0f};
  const opp_pad pad{0, 0, 0, 0, 0, 0, 0, 0};
  const opp_spacedepth sd{1, 0};
  struct row {
    const char* entry;
    std::function<int()> call;
  };
  const row table[] = {
      {"data_nchw", [&] { return copt_ops_data_nchw("", &w.ws, in_u8, out, per_c, 1.0f); }},
      {"data_nhwc", [&] { return copt_ops_data_nhwc("", &w.ws, in_u8, out, per_c, 1.0f); }},
      {"conv_nchw", [&] { return copt_ops_conv_nchw("", &w.ws, in, out, w3, per_c, &conv); }},
      {"batchnorm_nchw", [&] { return copt_ops_batchnorm_nchw("", &w.ws, in, out, per_c, per_c); }},
      {"batchnorm_nhwc", [&] { return copt_ops_batchnorm_nhwc("", &w.ws, in, out, per_c, per_c); }},
      {"scale_nchw", [&] { return copt_ops_scale_nchw("", &w.ws, in, out, per_c, per_c); }},
      {"scale_nhwc", [&] { return copt_ops_scale_nhwc("", &w.ws, in, out, per_c, per_c); }},
      {"relu_nchw", [&] { return copt_ops_relu_nchw("", &w.ws, in, out); }},
      {"relu_nhwc", [&] { return copt_ops_relu_nhwc("", &w.ws, in, out); }},
      {"reluma_nhwc", [&] { return copt_ops_reluma_nhwc("", &w.ws, in, out, 6.0f); }},
      {"maxpooling_nchw", [&] { return copt_ops_maxpooling_nchw("", &w.ws, in, out, nullptr, &pool); }},
      {"maxpooling_nchw index", [&] { return copt_ops_maxpooling_nchw("", &w.ws, in, out, per_c, &pool); }},
      {"maxpooling_nhwc", [&] { return copt_ops_maxpooling_nhwc("", &w.ws, in, out, nullptr, &pool); }},
      {"avgpooling_nchw", [&] { return copt_ops_avgpooling_nchw("", &w.ws, in, out, &pool); }},
      {"avgpooling_nhwc", [&] { return copt_ops_avgpooling_nhwc("", &w.ws, in, out, &pool); }},
      {"esum_nchw", [&] { return copt_ops_esum_nchw("", &w.ws, two, out); }},
      {"esum_nhwc", [&] { return copt_ops_esum_nhwc("", &w.ws, two, out); }},
      {"emul_nhwc", [&] { return copt_ops_emul_nhwc("", &w.ws, two, out); }},
      {"mul_nhwc", [&] { return copt_ops_mul_nhwc("", &w.ws, two, out); }},
      {"interp_nchw", [&] { return copt_ops_interp_nchw("", &w.ws, in, out, &interp); }},
      {"interp_nhwc", [&] { return copt_ops_interp_nhwc("", &w.ws, in, out, &interp); }},
      {"softmax_nchw", [&] { return copt_ops_softmax_nchw("", &w.ws, in, out); }},
      {"softmax_nhwc", [&] { return copt_ops_softmax_nhwc("", &w.ws, in, out); }},
      {"concat_nchw", [&] { return copt_ops_concat_nchw("", &w.ws, two, out); }},
      {"concat_nhwc", [&] { return copt_ops_concat_nhwc("", &w.ws, two, out); }},
      {"prelu_nchw", [&] { return copt_ops_prelu_nchw("", &w.ws, in, out, per_c); }},
      {"prelu_nhwc", [&] { return copt_ops_prelu_nhwc("", &w.ws, in, out, per_c); }},
      {"power_nchw", [&] { return copt_ops_power_nchw("", &w.ws, in, out, &power); }},
      {"power_nhwc", [&] { return copt_ops_power_nhwc("", &w.ws, in, out, &power); }},
      {"padding_nchw", [&] { return copt_ops_padding_nchw("", &w.ws, in, out); }},
      {"upsampling_nchw", [&] { return copt_ops_upsampling_nchw("", &w.ws, in, out, in); }},
      {"innerproduct_nchw", [&] { return copt_ops_innerproduct_nchw("", &w.ws, in, fc_out, wfc, nullptr); }},
      {"innerproduct_nhwc", [&] { return copt_ops_innerproduct_nhwc("", &w.ws, in, fc_out, wfc, nullptr); }},
      {"nolinear_map_nchw", [&] { return copt_ops_nolinear_map_nchw("", &w.ws, in, out, "tanh", nullptr); }},
      {"nolinear_map_nhwc", [&] { return copt_ops_nolinear_map_nhwc("", &w.ws, in, out, "tanh", nullptr); }},
      {"reshape_nchw", [&] { return copt_ops_reshape_nchw("", &w.ws, in, out); }},
      {"reshape_nhwc", [&] { return copt_ops_reshape_nhwc("", &w.ws, in, out); }},
      {"tensorflow_split_nchw", [&] { return copt_ops_tensorflow_split_nchw("", &w.ws, in, outs, 1); }},
      {"tensorflow_split_nhwc", [&] { return copt_ops_tensorflow_split_nhwc("", &w.ws, in, outs, 1); }},
      {"pad_nchw", [&] { return copt_ops_pad_nchw("", &w.ws, in, out, &pad); }},
      {"pad_nhwc", [&] { return copt_ops_pad_nhwc("", &w.ws, in, out, &pad); }},
      {"shufflechannel_nchw", [&] { return copt_ops_shufflechannel_nchw("", &w.ws, in, out, 2); }},
      {"shufflechannel_nhwc", [&] { return copt_ops_shufflechannel_nhwc("", &w.ws, in, out, 2); }},
      {"depth2space_nhwc", [&] { return copt_ops_depth2space_nhwc("", &w.ws, in, out, &sd); }},
      {"space2depth_nhwc", [&] { return copt_ops_space2depth_nhwc("", &w.ws, in, out, &sd); }},
  };
  // Every row runs during the set-up pass.
  w.ws.prepare_run = true;
  for (const row& r : table) {
    SCOPED_TRACE(r.entry);
    // Each entry must advance call_index exactly once, whatever it does.
    const int calls = w.ws.call_index;
    EXPECT_EQ(r.call(), 0);
    EXPECT_EQ(w.ws.call_index, calls + 1);
    // All three outputs are checked after every row, so a write by any entry into any of them is
    // caught. They must still be all NaN.
    for (_vtensor_* t : {out, fc_out, outs[0]}) {
      EXPECT_TRUE(std::all_of(t->host_f32, t->host_f32 + t->count(), [](float v) { return std::isnan(v); }));
    }
  }
  // The inner product builds its transposed weights in the set-up pass.
  EXPECT_NE(wfc->aux_f32, nullptr);
}
