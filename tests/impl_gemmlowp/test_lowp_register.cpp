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
#include "opp_params.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

// Looks up the context a group owns in the runtime map and casts the stored pointer back to
// gemmlowp::GemmContext. A group with no entry gives null, so tests can compare against nullptr
// instead of dereferencing a missing entry.
gemmlowp::GemmContext* context(_workspace_& ws, int group) {
  auto it = ws.runtime->gemm_contexts.find(group);
  return it == ws.runtime->gemm_contexts.end() ? nullptr : static_cast<gemmlowp::GemmContext*>(it->second);
}

// Sets the log level for the object's lifetime and puts it back to ZEST_LOG_ERROR on destruction,
// so a raised level does not carry into later tests.
struct LogLevel {
  explicit LogLevel(int level) { zest_set_log(level, nullptr); }
  ~LogLevel() { zest_set_log(ZEST_LOG_ERROR, nullptr); }
};

// Registers both layouts on one workspace, then checks each op table: each of the two backend ids
// maps to exactly the expected function, or is absent.
TEST(LowpRegister, EveryTableHoldsItsEntryOrNothing) {
  _workspace_ ws;
  ws.nthread = 2;
  impl_lowp_nchw(&ws);
  impl_lowp_nhwc(&ws);

  struct Row {
    int op;
    OPS_ANY_FUNC nchw, nhwc;
  };
  // Entries have different signatures. Casting each one to OPS_ANY_FUNC lets the rows hold them
  // side by side and compare them as plain pointers.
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
  // The rows must cover every op table. A table added without a row fails here, before any lookup.
  ASSERT_EQ(std::size(rows), static_cast<size_t>(OP_TABLE_COUNT));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    const auto& table = ws.op_impls[r.op];
    // Uses find, not operator[], so a lookup never inserts an entry that the count checks below
    // would then see.
    auto entry = [&](int id) -> OPS_ANY_FUNC {
      auto it = table.find(id);
      return it == table.end() ? nullptr : it->second;
    };
    EXPECT_EQ(entry(IMPL_LOWP), r.nchw);
    EXPECT_EQ(entry(IMPL_LOWP_NHWC), r.nhwc);
    // A null expected function means the id must be absent from the table, not registered with a
    // null pointer.
    EXPECT_EQ(table.count(IMPL_LOWP), r.nchw ? 1u : 0u);
    EXPECT_EQ(table.count(IMPL_LOWP_NHWC), r.nhwc ? 1u : 0u);
  }
  // Releases the GEMM contexts that the registrations created.
  lowp_uninit(&ws);
}

TEST(LowpRegister, GroupsGetTheWorkspaceThreadsAndHalfOfThem) {
  struct Case {
    int nthread, first, others;
  };
  // Group 0 gets the workspace's thread count. Groups 1 to 3 get half of it, rounded down but at
  // least 1: 5 gives 5 and 2, 3 gives 3 and 1. A count of 0 gives 1 everywhere.
  for (const Case c : {Case{1, 1, 1}, Case{3, 3, 1}, Case{4, 4, 2}, Case{5, 5, 2}, Case{0, 1, 1}}) {
    SCOPED_TRACE(c.nthread);
    _workspace_ ws;
    ws.nthread = c.nthread;
    impl_lowp_nhwc(&ws);
    // Four groups are created whatever the thread count.
    ASSERT_EQ(ws.runtime->gemm_contexts.size(), 4u);
    EXPECT_EQ(context(ws, 0)->max_num_threads(), c.first);
    for (int g = 1; g < 4; ++g) EXPECT_EQ(context(ws, g)->max_num_threads(), c.others);
    // Only group 0 is checked for the cache budgets and the right-hand-side share of L2.
    EXPECT_EQ(context(ws, 0)->l1_bytes_to_use(), 16384);
    EXPECT_EQ(context(ws, 0)->l2_bytes_to_use(), 393216);
    EXPECT_EQ(context(ws, 0)->l2_rhs_factor(), 0.75f);
  }
}

// A second registration must reuse the existing contexts rather than rebuild them. The pointer
// stays the same, the counts stay those of the first nthread (4, not 8), and the thread-count line
// is logged only four times, once per group.
TEST(LowpRegister, BothRegistrationsShareFourContextsCreatedOnce) {
  LogCapture log;
  // The thread-count lines are logged at info level, so the level is raised for the capture to see
  // them.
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
  // Group 3 gets 4 / 2 = 2 threads.
  EXPECT_TRUE(log.contains("set group 3 GEMMLOWP thread num = 2"));
  // Pins the message prefix, which carries the log tag and the full signature of lowp_set_thread.
  EXPECT_TRUE(log.contains("[lowp_init|void lowp_set_thread(_workspace_*)|30]")) << log.dump();
}

// Teardown is repeatable and needs no prior registration. lowp_set_thread alone recreates the four
// contexts after a teardown, and impl_uninit empties the map too.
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

  // Every entry point must return without touching memory when the workspace is null. The test
  // passes only if none of these calls crashes.
  lowp_set_thread(nullptr);
  lowp_uninit(nullptr);
  impl_lowp_nchw(nullptr);
  impl_lowp_nhwc(nullptr);
}

// A layer without a group entry gets group 0. Passing true records that layer in layer_group, once
// only; a repeat call adds nothing. A layer mapped to a group with no context gets null and a log
// line naming the layer and group. After teardown every lookup gives null.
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

// No-op network callbacks, so impl_init can be driven without a network.
int32_t no_net_init(_workspace_*) { return 0; }
int32_t no_net_run(_workspace_*, int32_t) { return 0; }
void no_net_uninit() {}

TEST(LowpRegister, ImplInitRegistersAndImplUninitDestroysTheContexts) {
  _workspace_ ws;
  // With "LOWP" and 4 threads, the default implementation becomes IMPL_LOWP_NHWC, the NHWC tables
  // are filled and four contexts exist.
  ASSERT_EQ(impl_init(&ws, no_net_init, no_net_run, no_net_uninit, "LOWP", 4, nullptr, 0, 0), 0);
  EXPECT_EQ(ws.default_impl, IMPL_LOWP_NHWC);
  EXPECT_NE(zest_find<OP_INTERP>(&ws, IMPL_LOWP_NHWC), nullptr);
  EXPECT_EQ(ws.runtime->gemm_contexts.size(), 4u);
  impl_uninit(&ws);
  EXPECT_TRUE(ws.runtime->gemm_contexts.empty());
}

// Calls entry `fn` of table `op` with operands of a 1x2x4x4 layer.
int call_entry(int op, OPS_ANY_FUNC fn, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* extra) {
  // Multi-input entries get the same tensor twice, and list-output entries get a one-element list.
  std::vector<_vtensor_*> ins = {in, in};
  std::vector<_vtensor_*> outs = {out};
  // A 1x1 convolution with unit strides, dilations and one group; every other field stays zero.
  opp_conv conv{};
  conv.kernel_h = conv.kernel_w = conv.stride_h = conv.stride_w = conv.dilation_h = conv.dilation_w =
      conv.group = 1;
  const opp_pooling pool{2, 2, 2, 2, 0, 0, 0, 0};
  const opp_interp interp{0};
  const opp_power power{1, 0, 1};
  const opp_spacedepth sd{1, 0};
  const opp_pad pad{};
  // Each table has its own entry signature. zest_entry_cast turns fn back into that signature, and
  // the switch supplies a fixed operand set for it.
  switch (op) {
    case OP_DATA:
      return zest_entry_cast<OP_DATA>(fn)("l", ws, in, out, extra, 1.0f);
    case OP_CONV:
      return zest_entry_cast<OP_CONV>(fn)("l", ws, in, out, extra, nullptr, &conv);
    case OP_DECONV:
      return zest_entry_cast<OP_DECONV>(fn)("l", ws, in, out, extra, nullptr, &conv);
    case OP_BATCHNORM:
      return zest_entry_cast<OP_BATCHNORM>(fn)("l", ws, in, out, extra, extra);
    case OP_SCALE:
      return zest_entry_cast<OP_SCALE>(fn)("l", ws, in, out, extra, extra);
    case OP_INNERPRODUCT:
      return zest_entry_cast<OP_INNERPRODUCT>(fn)("l", ws, in, out, extra, extra);
    case OP_RELU:
      return zest_entry_cast<OP_RELU>(fn)("l", ws, in, out);
    case OP_SOFTMAX:
      return zest_entry_cast<OP_SOFTMAX>(fn)("l", ws, in, out);
    case OP_PADDING:
      return zest_entry_cast<OP_PADDING>(fn)("l", ws, in, out);
    case OP_RESHAPE:
      return zest_entry_cast<OP_RESHAPE>(fn)("l", ws, in, out);
    case OP_MAXPOOLING:
      return zest_entry_cast<OP_MAXPOOLING>(fn)("l", ws, in, out, extra, &pool);
    case OP_AVGPOOLING:
      return zest_entry_cast<OP_AVGPOOLING>(fn)("l", ws, in, out, &pool);
    case OP_ESUM:
      return zest_entry_cast<OP_ESUM>(fn)("l", ws, ins, out);
    case OP_CONCAT:
      return zest_entry_cast<OP_CONCAT>(fn)("l", ws, ins, out);
    case OP_EMUL:
      return zest_entry_cast<OP_EMUL>(fn)("l", ws, ins, out);
    case OP_MUL:
      return zest_entry_cast<OP_MUL>(fn)("l", ws, ins, out);
    case OP_INTERP:
      return zest_entry_cast<OP_INTERP>(fn)("l", ws, in, out, &interp);
    case OP_PRELU:
      return zest_entry_cast<OP_PRELU>(fn)("l", ws, in, out, extra);
    case OP_UPSAMPLING:
      return zest_entry_cast<OP_UPSAMPLING>(fn)("l", ws, in, out, extra);
    case OP_POWER:
      return zest_entry_cast<OP_POWER>(fn)("l", ws, in, out, &power);
    case OP_LEAKY_RELU:
      return zest_entry_cast<OP_LEAKY_RELU>(fn)("l", ws, in, out, 0.1f);
    case OP_RELUMA:
      return zest_entry_cast<OP_RELUMA>(fn)("l", ws, in, out, 6.0f);
    case OP_REORG:
      return zest_entry_cast<OP_REORG>(fn)("l", ws, in, out, 2, 1);
    case OP_NOLINEAR_MAP:
      return zest_entry_cast<OP_NOLINEAR_MAP>(fn)("l", ws, in, out, "map", extra);
    case OP_RCNN_PROPOSAL:
      return zest_entry_cast<OP_RCNN_PROPOSAL>(fn)("l", ws, ins, outs, nullptr);
    case OP_MASK_POSTPROCESSOR:
      return zest_entry_cast<OP_MASK_POSTPROCESSOR>(fn)("l", ws, ins, outs, nullptr);
    case OP_DEPTH2SPACE:
      return zest_entry_cast<OP_DEPTH2SPACE>(fn)("l", ws, in, out, &sd);
    case OP_SPACE2DEPTH:
      return zest_entry_cast<OP_SPACE2DEPTH>(fn)("l", ws, in, out, &sd);
    case OP_TENSORFLOW_SPLIT:
      return zest_entry_cast<OP_TENSORFLOW_SPLIT>(fn)("l", ws, in, outs, 1);
    case OP_PAD:
      return zest_entry_cast<OP_PAD>(fn)("l", ws, in, out, &pad);
    case OP_SHUFFLECHANNEL:
      return zest_entry_cast<OP_SHUFFLECHANNEL>(fn)("l", ws, in, out, 1);
  }
  // A table with no case returns a value other than 0, so the caller's EXPECT_EQ fails instead of
  // silently skipping the entry.
  return -12345;
}

// With prepare_run set, every registered entry must return 0 and advance call_index by exactly
// one. It must also leave the output as the factory made it: bytes still 0xA5, scale 1.0, and the
// requested 0.2 still pending in next_scale.
TEST(LowpRegister, EveryEntryOnlyCountsInTheSetUpPass) {
  _workspace_ ws;
  ws.nthread = 2;
  impl_lowp_nchw(&ws);
  impl_lowp_nhwc(&ws);
  testsupport::TensorSet t(&ws);
  int entries = 0;
  for (int op = 0; op < OP_TABLE_COUNT; ++op) {
    // Walks whatever each table holds, not the first test's rows, so an extra registration is also
    // called and counted.
    for (const auto& [id, fn] : ws.op_impls[op]) {
      SCOPED_TRACE(::testing::Message() << "table " << op << " id " << id);
      // NHWC entries get NHWC tensors, and all others get NCHW.
      const int layout = id == IMPL_LOWP_NHWC ? testsupport::kNHWC : testsupport::kNCHW;
      // New tensors for every entry, so no entry sees another's writes or converted state.
      _vtensor_* in = t.u8({1, 2, 4, 4}, layout, std::vector<uint8_t>(32, 7), {0.1f, 3});
      _vtensor_* extra = t.u8({2, 2, 1, 1}, testsupport::kNCHW, {1, 2, 3, 4}, {0.1f, 3});
      _vtensor_* out = t.u8_output({1, 2, 4, 4}, layout, {0.2f, 9});
      ws.prepare_run = true;
      const int before = ws.call_index;
      EXPECT_EQ(call_entry(op, fn, &ws, in, out, extra), 0);
      EXPECT_EQ(ws.call_index, before + 1);
      ws.prepare_run = false;
      EXPECT_EQ(testsupport::read_u8(out, layout), std::vector<uint8_t>(32, 0xA5));
      EXPECT_EQ(out->scale, 1.0f);
      EXPECT_EQ(out->next_scale, 0.2f);
      ++entries;
    }
  }
  // The first test's rows hold 31 tables times 2 layouts, less 4 absent cells, giving 58. Any
  // further id in a table would raise the count.
  EXPECT_EQ(entries, 58);
  lowp_uninit(&ws);
}

}  // namespace
