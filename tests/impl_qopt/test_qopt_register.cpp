// The QOPT registration: every slot of its table, one pool (the float pool
// when the float backends are registered too), a fresh pool after uninit and
// init, and the refusals of the slots still to come.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "impl_ids.h"
#include "log_capture.h"
#include "lowp_interp.h"
#include "op_traits.h"
#include "opp_params.h"
#include "qopt_common.h"
#include "qopt_ops.h"
#include "tensor_factory.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

// No-op init, run and uninit callbacks for impl_init, so the test sees only what the QOPT
// registration itself puts in the workspace.
int32_t nop_init(_workspace_*) { return 0; }
int32_t nop_run(_workspace_*, int32_t) { return 0; }
void nop_uninit() {}

// Registers through impl_init with the backend string "QOPT" and four threads, then counts every
// op table that holds an IMPL_QOPT_NHWC entry.
TEST(QoptRegister, FillsTwentySevenSlotsAndOnePool) {
  _workspace_ ws;
  ASSERT_EQ(impl_init(&ws, nop_init, nop_run, nop_uninit, "QOPT", 4, nullptr, 0, 0), 0);
  int filled = 0;
  // Each op's table is a map keyed by implementation id. An entry that is present must also be
  // non-null to count as filled.
  for (int op = 0; op < OP_TABLE_COUNT; ++op) {
    const auto& table = ws.op_impls[op];
    auto it = table.find(IMPL_QOPT_NHWC);
    if (it != table.end()) {
      EXPECT_NE(it->second, nullptr) << op;
      ++filled;
    }
  }
  EXPECT_EQ(filled, 27);
  // These four ops must have no QOPT key at all; a count of 0 rules out a present but null entry
  // as well.
  for (int op : {OP_DECONV, OP_LEAKY_RELU, OP_REORG, OP_SHUFFLECHANNEL}) {
    EXPECT_EQ(ws.op_impls[op].count(IMPL_QOPT_NHWC), 0u) << op;
  }
  EXPECT_EQ(zest_find<OP_CONV>(&ws, IMPL_QOPT_NHWC), qopt_ops_conv_nhwc);
  EXPECT_EQ(zest_find<OP_ESUM>(&ws, IMPL_QOPT_NHWC), qopt_ops_esum_nhwc);
  // The interp slot holds the lowp entry rather than a qopt one, so a slot may point at another
  // backend's function.
  EXPECT_EQ(zest_find<OP_INTERP>(&ws, IMPL_QOPT_NHWC), lowp_ops_interp_nhwc);
  ASSERT_EQ(ws.runtime->qopt_pools.size(), 1u);
  ZEST::WorkersPool* first = qopt_pool(&ws);
  ASSERT_NE(first, nullptr);

  // A second registration replaces the pool; uninit and init start afresh.
  impl_qopt_nhwc(&ws);
  // Registering again must keep a single pool: the new one replaces the old rather than being
  // appended to qopt_pools.
  EXPECT_EQ(ws.runtime->qopt_pools.size(), 1u);
  impl_uninit(&ws);
  EXPECT_TRUE(ws.runtime->qopt_pools.empty());
  // Init after uninit, this time with two threads, must build a new pool. The test expects that
  // fresh pool to report no workers yet.
  ASSERT_EQ(impl_init(&ws, nop_init, nop_run, nop_uninit, "QOPT", 2, nullptr, 0, 0), 0);
  ASSERT_NE(qopt_pool(&ws), nullptr);
  EXPECT_EQ(qopt_pool(&ws)->worker_count(), 0u);
  impl_uninit(&ws);
}

// In the set-up pass every entry counts its call once, returns 0 and leaves
// its output and the output's quantisation alone.
TEST(QoptRegister, SetUpPassOfEveryEntryTouchesNothing) {
  _workspace_ ws;
  // The thread count is set before registration, because the registration builds the pool.
  ws.nthread = 2;
  impl_qopt_nhwc(&ws);
  testsupport::TensorSet t(&ws);
  _vtensor_* in = t.u8({1, 4, 2, 2}, LAYOUT_NHWC, std::vector<uint8_t>(16, 7), {0.1f, 3});
  _vtensor_* out = t.u8_output({1, 4, 2, 2}, LAYOUT_NHWC, {0.2f, 9});
  _vtensor_* aux = t.f32({1, 4, 1, 1}, LAYOUT_NCHW, {1, 1, 1, 1});
  std::vector<_vtensor_*> ins{in, in}, outs{out};
  const opp_conv conv{4, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, -1.0f};
  _vtensor_* w = t.u8({4, 4, 1, 1}, LAYOUT_NCHW, std::vector<uint8_t>(16, 1), {0.1f, 0});
  const opp_pooling pool{1, 1, 1, 1, 0, 0, 0, 0};
  const opp_power power{1.0f, 0.0f, 1.0f};
  const opp_pad pad{};
  const opp_spacedepth sd{1, 0};
  const opp_interp interp{};
  const int id = IMPL_QOPT_NHWC;
  // prepare_run selects the set-up pass. Every call below relies on it, since their arguments are
  // shaped only well enough to reach each entry.
  ws.prepare_run = true;
  // Each entry is paired with its op name for the trace. ins holds in twice so that the
  // multi-input ops get two operands, and outs feeds the split.
  std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"data", [&] { return zest_find<OP_DATA>(&ws, id)("l", &ws, in, out, aux, 1.0f); }},
      {"conv", [&] { return zest_find<OP_CONV>(&ws, id)("l", &ws, in, out, w, nullptr, &conv); }},
      {"batchnorm", [&] { return zest_find<OP_BATCHNORM>(&ws, id)("l", &ws, in, out, aux, aux); }},
      {"scale", [&] { return zest_find<OP_SCALE>(&ws, id)("l", &ws, in, out, aux, nullptr); }},
      {"relu", [&] { return zest_find<OP_RELU>(&ws, id)("l", &ws, in, out); }},
      {"maxpooling", [&] { return zest_find<OP_MAXPOOLING>(&ws, id)("l", &ws, in, out, nullptr, &pool); }},
      {"esum", [&] { return zest_find<OP_ESUM>(&ws, id)("l", &ws, ins, out); }},
      {"interp", [&] { return zest_find<OP_INTERP>(&ws, id)("l", &ws, in, out, &interp); }},
      {"softmax", [&] { return zest_find<OP_SOFTMAX>(&ws, id)("l", &ws, in, out); }},
      {"concat", [&] { return zest_find<OP_CONCAT>(&ws, id)("l", &ws, ins, out); }},
      {"prelu", [&] { return zest_find<OP_PRELU>(&ws, id)("l", &ws, in, out, aux); }},
      {"power", [&] { return zest_find<OP_POWER>(&ws, id)("l", &ws, in, out, &power); }},
      {"padding", [&] { return zest_find<OP_PADDING>(&ws, id)("l", &ws, in, out); }},
      {"upsampling", [&] { return zest_find<OP_UPSAMPLING>(&ws, id)("l", &ws, in, out, aux); }},
      {"avgpooling", [&] { return zest_find<OP_AVGPOOLING>(&ws, id)("l", &ws, in, out, &pool); }},
      {"innerproduct", [&] { return zest_find<OP_INNERPRODUCT>(&ws, id)("l", &ws, in, out, w, nullptr); }},
      {"nolinear_map", [&] { return zest_find<OP_NOLINEAR_MAP>(&ws, id)("l", &ws, in, out, "m", aux); }},
      {"emul", [&] { return zest_find<OP_EMUL>(&ws, id)("l", &ws, ins, out); }},
      {"reshape", [&] { return zest_find<OP_RESHAPE>(&ws, id)("l", &ws, in, out); }},
      {"mul", [&] { return zest_find<OP_MUL>(&ws, id)("l", &ws, ins, out); }},
      {"reluma", [&] { return zest_find<OP_RELUMA>(&ws, id)("l", &ws, in, out, 6.0f); }},
      {"depth2space", [&] { return zest_find<OP_DEPTH2SPACE>(&ws, id)("l", &ws, in, out, &sd); }},
      {"tensorflow_split", [&] { return zest_find<OP_TENSORFLOW_SPLIT>(&ws, id)("l", &ws, in, outs, 1); }},
      {"pad", [&] { return zest_find<OP_PAD>(&ws, id)("l", &ws, in, out, &pad); }},
      {"space2depth", [&] { return zest_find<OP_SPACE2DEPTH>(&ws, id)("l", &ws, in, out, &sd); }},
  };
  for (const auto& [op, call] : calls) {
    SCOPED_TRACE(op);
    // call_index is reset before each call, so the check after it shows that the entry advanced it
    // by exactly one.
    ws.call_index = 0;
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(ws.call_index, 1);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(out->host_u8[i], 0xA5);
    EXPECT_EQ(out->zero_point, 0);
  }
}

// Each task increments its own counter, so a task run twice or skipped shows in its slot. The
// counters must outlive batch.run().
struct counting_task : cpu_task {
  explicit counting_task(int* slot) : slot_(slot) {}
  void Run() override { ++*slot_; }
  int* slot_;
};

// Tasks of a batch run once each, on the pool's workers and the caller.
TEST(QoptRegister, TaskBatchRunsEveryTaskOnce) {
  _workspace_ ws;
  impl_qopt_nhwc(&ws);
  for (int threads : {1, 3, 40}) {
    ws.nthread = threads;
    // Work of 1 << 30 at a grain of 1 never limits the split, so parts is the thread count capped
    // at kMaxTasks. For example, 3 threads give 3 parts.
    const int parts = qopt_task_batch::parts(&ws, 1 << 30, 1);
    EXPECT_EQ(parts, threads > qopt_task_batch::kMaxTasks ? qopt_task_batch::kMaxTasks : threads);
    std::vector<int> counts(parts, 0);
    qopt_task_batch batch(&ws);
    for (int i = 0; i < parts; ++i) batch.add<counting_task>(&counts[i]);
    batch.run();
    for (int c : counts) EXPECT_EQ(c, 1);
  }
  // Little work goes to fewer tasks.
  ws.nthread = 4;
  // With four threads, three grains of work give 3 parts, and 10 units give 1 part. A hundred
  // grains are capped at the thread count, 4.
  EXPECT_EQ(qopt_task_batch::parts(&ws, 3 * QOPT_MAC_GRAIN, QOPT_MAC_GRAIN), 3);
  EXPECT_EQ(qopt_task_batch::parts(&ws, 10, QOPT_MAC_GRAIN), 1);
  EXPECT_EQ(qopt_task_batch::parts(&ws, 100 * QOPT_MAC_GRAIN, QOPT_MAC_GRAIN), 4);
}

// Registered beside the float backends, QOPT hands its tasks to the float
// pool: one set of workers per workspace, not two spinning side by side.
TEST(QoptRegister, SharesTheFloatPoolWhenBothAreRegistered) {
  _workspace_ ws;
  // "COPT|QOPT" registers both backends in one init.
  ASSERT_EQ(impl_init(&ws, nop_init, nop_run, nop_uninit, "COPT|QOPT", 4, nullptr, 0, 0), 0);
  ASSERT_NE(get_workers_pool(&ws), nullptr);
  // QOPT's pool lookup must return the float backends' pool object itself.
  EXPECT_EQ(qopt_pool(&ws), get_workers_pool(&ws));
  std::vector<int> counts(4, 0);
  qopt_task_batch batch(&ws);
  for (int& c : counts) batch.add<counting_task>(&c);
  batch.run();
  EXPECT_EQ(counts, std::vector<int>(4, 1));
  // Four threads leave the shared pool with three workers; per the comment above the batch test,
  // the caller runs tasks too.
  EXPECT_EQ(get_workers_pool(&ws)->worker_count(), 3u);
  // QOPT's own pool is still kept in slot 0 but has no workers, because its tasks go to the shared
  // pool.
  auto* own = static_cast<ZEST::WorkersPool*>(ws.runtime->qopt_pools.at(0));
  EXPECT_EQ(own->worker_count(), 0u);
  impl_uninit(&ws);
}

}  // namespace
