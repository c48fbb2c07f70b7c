// The QOPT registration: every slot of its table, one pool, a fresh pool
// after uninit and init, and the refusals of the slots still to come.
#include <gtest/gtest.h>

#include "impl_ids.h"
#include "log_capture.h"
#include "lowp_interp.h"
#include "op_traits.h"
#include "qopt_common.h"
#include "qopt_ops.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

int32_t nop_init(_workspace_*) { return 0; }
int32_t nop_run(_workspace_*, int32_t) { return 0; }
void nop_uninit() {}

TEST(QoptRegister, FillsTwentySevenSlotsAndOnePool) {
  _workspace_ ws;
  ASSERT_EQ(impl_init(&ws, nop_init, nop_run, nop_uninit, "QOPT", 4, nullptr, 0, 0), 0);
  int filled = 0;
  for (int op = 0; op < OP_TABLE_COUNT; ++op) {
    const auto& table = ws.op_impls[op];
    auto it = table.find(IMPL_QOPT_NHWC);
    if (it != table.end()) {
      EXPECT_NE(it->second, nullptr) << op;
      ++filled;
    }
  }
  EXPECT_EQ(filled, 27);
  for (int op : {OP_DECONV, OP_LEAKY_RELU, OP_REORG, OP_SHUFFLECHANNEL}) {
    EXPECT_EQ(ws.op_impls[op].count(IMPL_QOPT_NHWC), 0u) << op;
  }
  EXPECT_EQ(zest_find<OP_CONV>(&ws, IMPL_QOPT_NHWC), qopt_ops_conv_nhwc);
  EXPECT_EQ(zest_find<OP_ESUM>(&ws, IMPL_QOPT_NHWC), qopt_ops_esum_nhwc);
  EXPECT_EQ(zest_find<OP_INTERP>(&ws, IMPL_QOPT_NHWC), lowp_ops_interp_nhwc);
  ASSERT_EQ(ws.runtime->qopt_pools.size(), 1u);
  ZEST::WorkersPool* first = qopt_pool(&ws);
  ASSERT_NE(first, nullptr);

  // A second registration replaces the pool; uninit and init start afresh.
  impl_qopt_nhwc(&ws);
  EXPECT_EQ(ws.runtime->qopt_pools.size(), 1u);
  impl_uninit(&ws);
  EXPECT_TRUE(ws.runtime->qopt_pools.empty());
  ASSERT_EQ(impl_init(&ws, nop_init, nop_run, nop_uninit, "QOPT", 2, nullptr, 0, 0), 0);
  ASSERT_NE(qopt_pool(&ws), nullptr);
  EXPECT_EQ(qopt_pool(&ws)->worker_count(), 0u);
  impl_uninit(&ws);
}

TEST(QoptRegister, SlotsStillToComeRefuseTheLayer) {
  _workspace_ ws;
  ws.nthread = 1;
  impl_qopt_nhwc(&ws);
  _vtensor_ in(&ws, 1, 1, 1, 1), out(&ws, 1, 1, 1, 1);
  auto softmax = zest_find<OP_SOFTMAX>(&ws, IMPL_QOPT_NHWC);
  ASSERT_NE(softmax, nullptr);
  ws.prepare_run = true;
  EXPECT_EQ(softmax("softmax", &ws, &in, &out), 0);
  ws.prepare_run = false;
  testsupport::LogCapture log;
  ws.call_index = 0;
  EXPECT_EQ(softmax("softmax", &ws, &in, &out), ERR_QOPT_PARAM);
  EXPECT_EQ(ws.call_index, 1);
  EXPECT_TRUE(log.contains("not available"));
}

// Tasks of a batch run once each, on the pool's workers and the caller.
TEST(QoptRegister, TaskBatchRunsEveryTaskOnce) {
  struct counting_task : qopt_task {
    explicit counting_task(int* slot) : slot_(slot) {}
    void Run() override { ++*slot_; }
    int* slot_;
  };
  _workspace_ ws;
  impl_qopt_nhwc(&ws);
  for (int threads : {1, 3, 40}) {
    ws.nthread = threads;
    const int parts = qopt_task_batch::parts(&ws);
    EXPECT_EQ(parts, threads > qopt_task_batch::kMaxTasks ? qopt_task_batch::kMaxTasks : threads);
    std::vector<int> counts(parts, 0);
    qopt_task_batch batch(&ws);
    for (int i = 0; i < parts; ++i) batch.add<counting_task>(&counts[i]);
    batch.run();
    for (int c : counts) EXPECT_EQ(c, 1);
  }
}

}  // namespace
