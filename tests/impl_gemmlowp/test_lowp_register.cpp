// The gemmlowp backend's registrations, its GEMM thread groups and the entry
// convention of its operators.
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gemmlowp_config.h"
#include "impl_ids.h"
#include "log_capture.h"
#include "lowp_context.h"
#include "lowp_ops.h"
#include "op_traits.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

gemmlowp::GemmContext* context(_workspace_& ws, int group) {
  auto it = ws.runtime->gemm_contexts.find(group);
  return it == ws.runtime->gemm_contexts.end() ? nullptr : static_cast<gemmlowp::GemmContext*>(it->second);
}

struct LogLevel {
  explicit LogLevel(int level) { zest_set_log(level, nullptr); }
  ~LogLevel() { zest_set_log(ZEST_LOG_ERROR, nullptr); }
};

TEST(LowpRegister, EveryTableHoldsItsEntryOrNothing) {
  _workspace_ ws;
  ws.nthread = 2;
  impl_lowp_nchw(&ws);
  impl_lowp_nhwc(&ws);

  struct Row {
    int op;
    OPS_ANY_FUNC nchw, nhwc;
  };
  auto f = [](auto fn) { return reinterpret_cast<OPS_ANY_FUNC>(fn); };
  const Row rows[] = {
      {OP_DATA, f(lowp_ops_data), f(lowp_ops_data_nhwc)},
      {OP_CONV, f(lowp_ops_conv), f(lowp_ops_conv_nhwc)},
      {OP_BATCHNORM, f(lowp_ops_batchnorm), f(lowp_ops_batchnorm_nhwc)},
      {OP_SCALE, f(lowp_ops_scale), f(lowp_ops_scale_nhwc)},
      {OP_RELU, f(lowp_ops_relu), f(lowp_ops_relu_nhwc)},
      {OP_MAXPOOLING, f(lowp_ops_maxpooling), f(lowp_ops_maxpooling_nhwc)},
      {OP_ESUM, f(lowp_ops_esum), f(lowp_ops_esum_nhwc)},
      {OP_INTERP, f(lowp_ops_interp), f(lowp_ops_interp_nhwc)},
      {OP_SOFTMAX, f(lowp_ops_softmax), f(lowp_ops_softmax_nhwc)},
      {OP_CONCAT, f(lowp_ops_concat), f(lowp_ops_concat_nhwc)},
      {OP_PRELU, f(lowp_ops_prelu), f(lowp_ops_prelu_nhwc)},
      {OP_POWER, f(lowp_ops_power), f(lowp_ops_power_nhwc)},
      {OP_PADDING, f(lowp_ops_padding), f(lowp_ops_padding_nhwc)},
      {OP_DECONV, f(lowp_ops_deconv), f(lowp_ops_deconv_nhwc)},
      {OP_UPSAMPLING, f(lowp_ops_upsampling), f(lowp_ops_upsampling_nhwc)},
      {OP_AVGPOOLING, f(lowp_ops_avgpooling), f(lowp_ops_avgpooling_nhwc)},
      {OP_LEAKY_RELU, f(lowp_ops_leaky_relu), nullptr},
      {OP_REORG, f(lowp_ops_reorg), nullptr},
      {OP_INNERPRODUCT, f(lowp_ops_innerproduct), f(lowp_ops_innerproduct_nhwc)},
      {OP_NOLINEAR_MAP, f(lowp_ops_nolinear_map), f(lowp_ops_nolinear_map_nhwc)},
      {OP_EMUL, f(lowp_ops_emul), f(lowp_ops_emul_nhwc)},
      {OP_RESHAPE, f(lowp_ops_reshape), f(lowp_ops_reshape_nhwc)},
      {OP_MUL, f(lowp_ops_mul), f(lowp_ops_mul_nhwc)},
      {OP_RCNN_PROPOSAL, nullptr, f(lowp_ops_rcnn_proposal_nhwc_f32)},
      {OP_MASK_POSTPROCESSOR, nullptr, f(lowp_ops_mask_postprocesser_nhwc_f32)},
      {OP_RELUMA, f(lowp_ops_reluma), f(lowp_ops_reluma_nhwc)},
      {OP_DEPTH2SPACE, f(lowp_ops_depth2space), f(lowp_ops_depth2space_nhwc)},
      {OP_TENSORFLOW_SPLIT, f(lowp_ops_tensorflow_split), f(lowp_ops_tensorflow_split_nhwc)},
      {OP_PAD, f(lowp_ops_pad), f(lowp_ops_pad_nhwc)},
      {OP_SHUFFLECHANNEL, f(lowp_ops_shufflechannel), f(lowp_ops_shufflechannel_nhwc)},
      {OP_SPACE2DEPTH, f(lowp_ops_space2depth), f(lowp_ops_space2depth_nhwc)},
  };
  ASSERT_EQ(std::size(rows), static_cast<size_t>(OP_TABLE_COUNT));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    const auto& table = ws.op_impls[r.op];
    auto entry = [&](int id) -> OPS_ANY_FUNC {
      auto it = table.find(id);
      return it == table.end() ? nullptr : it->second;
    };
    EXPECT_EQ(entry(IMPL_LOWP), r.nchw);
    EXPECT_EQ(entry(IMPL_LOWP_NHWC), r.nhwc);
    EXPECT_EQ(table.count(IMPL_LOWP), r.nchw ? 1u : 0u);
    EXPECT_EQ(table.count(IMPL_LOWP_NHWC), r.nhwc ? 1u : 0u);
  }
  lowp_uninit(&ws);
}

TEST(LowpRegister, GroupsGetTheWorkspaceThreadsAndHalfOfThem) {
  struct Case {
    int nthread, first, others;
  };
  for (const Case c : {Case{1, 1, 1}, Case{3, 3, 1}, Case{4, 4, 2}, Case{5, 5, 2}, Case{0, 1, 1}}) {
    SCOPED_TRACE(c.nthread);
    _workspace_ ws;
    ws.nthread = c.nthread;
    impl_lowp_nhwc(&ws);
    ASSERT_EQ(ws.runtime->gemm_contexts.size(), 4u);
    EXPECT_EQ(context(ws, 0)->max_num_threads(), c.first);
    for (int g = 1; g < 4; ++g) EXPECT_EQ(context(ws, g)->max_num_threads(), c.others);
    EXPECT_EQ(context(ws, 0)->l1_bytes_to_use(), 16384);
    EXPECT_EQ(context(ws, 0)->l2_bytes_to_use(), 393216);
    EXPECT_EQ(context(ws, 0)->l2_rhs_factor(), 0.75f);
  }
}

TEST(LowpRegister, BothRegistrationsShareFourContextsCreatedOnce) {
  LogCapture log;
  LogLevel info(ZEST_LOG_INFO);
  _workspace_ ws;
  ws.nthread = 4;
  impl_lowp_nchw(&ws);
  gemmlowp::GemmContext* first = context(ws, 0);
  ws.nthread = 8;  // a later registration keeps the existing counts
  impl_lowp_nhwc(&ws);
  EXPECT_EQ(context(ws, 0), first);
  EXPECT_EQ(context(ws, 0)->max_num_threads(), 4);
  EXPECT_EQ(log.count("GEMMLOWP thread num"), 4) << log.dump();
  EXPECT_TRUE(log.contains("set group 0 GEMMLOWP thread num = 4"));
  EXPECT_TRUE(log.contains("set group 3 GEMMLOWP thread num = 2"));
  EXPECT_TRUE(log.contains("[lowp_init|void lowp_set_thread(_workspace_*)|30]")) << log.dump();
}

TEST(LowpRegister, UninitEmptiesTheMapAndIsHarmlessWithoutContexts) {
  _workspace_ ws;
  lowp_uninit(&ws);  // nothing registered
  EXPECT_TRUE(ws.runtime->gemm_contexts.empty());
  ws.nthread = 2;
  impl_lowp_nchw(&ws);
  lowp_uninit(&ws);
  EXPECT_TRUE(ws.runtime->gemm_contexts.empty());
  lowp_uninit(&ws);
  lowp_set_thread(&ws);  // fresh contexts after a teardown
  EXPECT_EQ(ws.runtime->gemm_contexts.size(), 4u);
  impl_uninit(&ws);
  EXPECT_TRUE(ws.runtime->gemm_contexts.empty());

  lowp_set_thread(nullptr);
  lowp_uninit(nullptr);
  impl_lowp_nchw(nullptr);
  impl_lowp_nhwc(nullptr);
}

TEST(LowpRegister, ALayerFindsItsGroupContextOrARefusal) {
  LogCapture log;
  _workspace_ ws;
  ws.nthread = 4;
  impl_lowp_nhwc(&ws);
  EXPECT_EQ(lowp_group_context(&ws, "conv1", false), context(ws, 0));
  EXPECT_TRUE(ws.layer_group.empty());
  EXPECT_EQ(lowp_group_context(&ws, "fc1", true), context(ws, 0));
  EXPECT_EQ(ws.layer_group.size(), 1u);
  EXPECT_EQ(lowp_group_context(&ws, "fc1", true), context(ws, 0));
  EXPECT_EQ(ws.layer_group.size(), 1u);
  ws.layer_group["conv2"] = 2;
  EXPECT_EQ(lowp_group_context(&ws, "conv2", false), context(ws, 2));
  ws.layer_group["conv7"] = 7;
  EXPECT_EQ(lowp_group_context(&ws, "conv7", false), nullptr);
  EXPECT_TRUE(log.contains("conv7: group 7 has no GEMMLOWP context")) << log.dump();
  lowp_uninit(&ws);
  EXPECT_EQ(lowp_group_context(&ws, "conv1", false), nullptr);
}

int32_t no_net_init(_workspace_*) { return 0; }
int32_t no_net_run(_workspace_*, int32_t) { return 0; }
void no_net_uninit() {}

TEST(LowpRegister, ImplInitRegistersAndImplUninitDestroysTheContexts) {
  _workspace_ ws;
  ASSERT_EQ(impl_init(&ws, no_net_init, no_net_run, no_net_uninit, "LOWP", 4, nullptr, 0, 0), 0);
  EXPECT_EQ(ws.default_impl, IMPL_LOWP_NHWC);
  EXPECT_NE(zest_find<OP_INTERP>(&ws, IMPL_LOWP_NHWC), nullptr);
  EXPECT_EQ(ws.runtime->gemm_contexts.size(), 4u);
  impl_uninit(&ws);
  EXPECT_TRUE(ws.runtime->gemm_contexts.empty());
}

}  // namespace
