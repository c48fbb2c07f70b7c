// The float backend's slots: "copt" (NCHW, id 27) and "COPT" (NHWC, id 28).
// Both share one workers-pool registry per workspace.
#include "copt_ops.h"
#include "impl_ids.h"
#include "op_traits.h"
#include "thread_pool.h"
#include "workspace.h"

namespace {

// Creates the workspace's copt pools registry only if the runtime exists and has none yet, so both
// entries may call this on one workspace and still leave a single registry.
void ensure_registry(_workspace_* ws) {
  if (ws->runtime && !ws->runtime->copt_pools) create_workers_pools(&ws->runtime->copt_pools);
}

}  // namespace

// Fills the NCHW slot IMPL_COPT with one function per op kind below; a null workspace returns
// before any registration.
void impl_copt_nchw(_workspace_* ws) {
  if (!ws) return;
  constexpr int32_t id = IMPL_COPT;
  zest_register<OP_DATA>(ws, id, copt_ops_data_nchw);
  zest_register<OP_CONV>(ws, id, copt_ops_conv_nchw);
  zest_register<OP_BATCHNORM>(ws, id, copt_ops_batchnorm_nchw);
  zest_register<OP_SCALE>(ws, id, copt_ops_scale_nchw);
  zest_register<OP_RELU>(ws, id, copt_ops_relu_nchw);
  zest_register<OP_MAXPOOLING>(ws, id, copt_ops_maxpooling_nchw);
  zest_register<OP_ESUM>(ws, id, copt_ops_esum_nchw);
  zest_register<OP_INTERP>(ws, id, copt_ops_interp_nchw);
  zest_register<OP_SOFTMAX>(ws, id, copt_ops_softmax_nchw);
  zest_register<OP_CONCAT>(ws, id, copt_ops_concat_nchw);
  zest_register<OP_PRELU>(ws, id, copt_ops_prelu_nchw);
  zest_register<OP_POWER>(ws, id, copt_ops_power_nchw);
  // OP_PADDING and OP_UPSAMPLING are registered only in this slot; the NHWC list has neither.
  zest_register<OP_PADDING>(ws, id, copt_ops_padding_nchw);
  zest_register<OP_UPSAMPLING>(ws, id, copt_ops_upsampling_nchw);
  zest_register<OP_AVGPOOLING>(ws, id, copt_ops_avgpooling_nchw);
  zest_register<OP_INNERPRODUCT>(ws, id, copt_ops_innerproduct_nchw);
  zest_register<OP_NOLINEAR_MAP>(ws, id, copt_ops_nolinear_map_nchw);
  zest_register<OP_RESHAPE>(ws, id, copt_ops_reshape_nchw);
  zest_register<OP_TENSORFLOW_SPLIT>(ws, id, copt_ops_tensorflow_split_nchw);
  zest_register<OP_PAD>(ws, id, copt_ops_pad_nchw);
  zest_register<OP_SHUFFLECHANNEL>(ws, id, copt_ops_shufflechannel_nchw);
  ensure_registry(ws);
}

// Fills the NHWC slot IMPL_COPT_NHWC; OP_EMUL, OP_MUL, OP_RELUMA, OP_DEPTH2SPACE and
// OP_SPACE2DEPTH appear only in this list.
void impl_copt_nhwc(_workspace_* ws) {
  if (!ws) return;
  constexpr int32_t id = IMPL_COPT_NHWC;
  zest_register<OP_DATA>(ws, id, copt_ops_data_nhwc);
  // The op kinds the two slots share get the _nhwc variants here.
  zest_register<OP_CONV>(ws, id, copt_ops_conv_nhwc);
  zest_register<OP_BATCHNORM>(ws, id, copt_ops_batchnorm_nhwc);
  zest_register<OP_SCALE>(ws, id, copt_ops_scale_nhwc);
  zest_register<OP_RELU>(ws, id, copt_ops_relu_nhwc);
  zest_register<OP_MAXPOOLING>(ws, id, copt_ops_maxpooling_nhwc);
  zest_register<OP_ESUM>(ws, id, copt_ops_esum_nhwc);
  zest_register<OP_INTERP>(ws, id, copt_ops_interp_nhwc);
  zest_register<OP_SOFTMAX>(ws, id, copt_ops_softmax_nhwc);
  zest_register<OP_CONCAT>(ws, id, copt_ops_concat_nhwc);
  zest_register<OP_PRELU>(ws, id, copt_ops_prelu_nhwc);
  zest_register<OP_POWER>(ws, id, copt_ops_power_nhwc);
  zest_register<OP_AVGPOOLING>(ws, id, copt_ops_avgpooling_nhwc);
  zest_register<OP_INNERPRODUCT>(ws, id, copt_ops_innerproduct_nhwc);
  zest_register<OP_NOLINEAR_MAP>(ws, id, copt_ops_nolinear_map_nhwc);
  zest_register<OP_EMUL>(ws, id, copt_ops_emul_nhwc);
  zest_register<OP_RESHAPE>(ws, id, copt_ops_reshape_nhwc);
  zest_register<OP_MUL>(ws, id, copt_ops_mul_nhwc);
  zest_register<OP_RELUMA>(ws, id, copt_ops_reluma_nhwc);
  zest_register<OP_DEPTH2SPACE>(ws, id, copt_ops_depth2space_nhwc);
  zest_register<OP_TENSORFLOW_SPLIT>(ws, id, copt_ops_tensorflow_split_nhwc);
  zest_register<OP_PAD>(ws, id, copt_ops_pad_nhwc);
  zest_register<OP_SHUFFLECHANNEL>(ws, id, copt_ops_shufflechannel_nhwc);
  // The space2depth entry calls copt_spacedepth with to_space false, so its input is the spatial
  // tensor.
  zest_register<OP_SPACE2DEPTH>(ws, id, copt_ops_space2depth_nhwc);
  ensure_registry(ws);
}
