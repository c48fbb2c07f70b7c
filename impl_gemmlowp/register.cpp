// The gemmlowp backend's operator tables: "lowp" (NCHW) and "LOWP" (NHWC).
// Both registrations share the four GEMM thread groups.
#include "impl_ids.h"
#include "lowp_ops.h"
#include "op_traits.h"
#include "workspace.h"

// Fills the NCHW table under IMPL_LOWP. Its 29 operators include leaky ReLU and reorg, which the
// NHWC table lacks, and it has no detection operators.
void impl_lowp_nchw(_workspace_* ws) {
  // Without a workspace and its runtime, nothing is registered and no thread setup is done.
  if (!ws || !ws->runtime) return;
  const int32_t id = IMPL_LOWP;
  zest_register<OP_DATA>(ws, id, lowp_ops_data);
  zest_register<OP_CONV>(ws, id, lowp_ops_conv);
  zest_register<OP_BATCHNORM>(ws, id, lowp_ops_batchnorm);
  zest_register<OP_SCALE>(ws, id, lowp_ops_scale);
  zest_register<OP_RELU>(ws, id, lowp_ops_relu);
  zest_register<OP_MAXPOOLING>(ws, id, lowp_ops_maxpooling);
  zest_register<OP_ESUM>(ws, id, lowp_ops_esum);
  zest_register<OP_INTERP>(ws, id, lowp_ops_interp);
  zest_register<OP_SOFTMAX>(ws, id, lowp_ops_softmax);
  zest_register<OP_CONCAT>(ws, id, lowp_ops_concat);
  zest_register<OP_PRELU>(ws, id, lowp_ops_prelu);
  zest_register<OP_POWER>(ws, id, lowp_ops_power);
  zest_register<OP_PADDING>(ws, id, lowp_ops_padding);
  zest_register<OP_DECONV>(ws, id, lowp_ops_deconv);
  zest_register<OP_UPSAMPLING>(ws, id, lowp_ops_upsampling);
  zest_register<OP_AVGPOOLING>(ws, id, lowp_ops_avgpooling);
  zest_register<OP_LEAKY_RELU>(ws, id, lowp_ops_leaky_relu);
  zest_register<OP_REORG>(ws, id, lowp_ops_reorg);
  zest_register<OP_INNERPRODUCT>(ws, id, lowp_ops_innerproduct);
  zest_register<OP_NOLINEAR_MAP>(ws, id, lowp_ops_nolinear_map);
  zest_register<OP_EMUL>(ws, id, lowp_ops_emul);
  zest_register<OP_RESHAPE>(ws, id, lowp_ops_reshape);
  zest_register<OP_MUL>(ws, id, lowp_ops_mul);
  zest_register<OP_RELUMA>(ws, id, lowp_ops_reluma);
  zest_register<OP_DEPTH2SPACE>(ws, id, lowp_ops_depth2space);
  zest_register<OP_TENSORFLOW_SPLIT>(ws, id, lowp_ops_tensorflow_split);
  zest_register<OP_PAD>(ws, id, lowp_ops_pad);
  zest_register<OP_SHUFFLECHANNEL>(ws, id, lowp_ops_shufflechannel);
  zest_register<OP_SPACE2DEPTH>(ws, id, lowp_ops_space2depth);
  // Thread setup runs only after every operator of this table has been registered.
  lowp_set_thread(ws);
}

// Fills the NHWC table under IMPL_LOWP_NHWC, also with 29 operators. It adds the two float
// detection operators in place of leaky ReLU and reorg.
void impl_lowp_nhwc(_workspace_* ws) {
  if (!ws || !ws->runtime) return;
  const int32_t id = IMPL_LOWP_NHWC;
  zest_register<OP_DATA>(ws, id, lowp_ops_data_nhwc);
  zest_register<OP_CONV>(ws, id, lowp_ops_conv_nhwc);
  zest_register<OP_BATCHNORM>(ws, id, lowp_ops_batchnorm_nhwc);
  zest_register<OP_SCALE>(ws, id, lowp_ops_scale_nhwc);
  zest_register<OP_RELU>(ws, id, lowp_ops_relu_nhwc);
  zest_register<OP_MAXPOOLING>(ws, id, lowp_ops_maxpooling_nhwc);
  zest_register<OP_ESUM>(ws, id, lowp_ops_esum_nhwc);
  zest_register<OP_INTERP>(ws, id, lowp_ops_interp_nhwc);
  zest_register<OP_SOFTMAX>(ws, id, lowp_ops_softmax_nhwc);
  zest_register<OP_CONCAT>(ws, id, lowp_ops_concat_nhwc);
  zest_register<OP_PRELU>(ws, id, lowp_ops_prelu_nhwc);
  zest_register<OP_POWER>(ws, id, lowp_ops_power_nhwc);
  zest_register<OP_PADDING>(ws, id, lowp_ops_padding_nhwc);
  zest_register<OP_DECONV>(ws, id, lowp_ops_deconv_nhwc);
  zest_register<OP_UPSAMPLING>(ws, id, lowp_ops_upsampling_nhwc);
  zest_register<OP_AVGPOOLING>(ws, id, lowp_ops_avgpooling_nhwc);
  zest_register<OP_INNERPRODUCT>(ws, id, lowp_ops_innerproduct_nhwc);
  zest_register<OP_NOLINEAR_MAP>(ws, id, lowp_ops_nolinear_map_nhwc);
  zest_register<OP_EMUL>(ws, id, lowp_ops_emul_nhwc);
  zest_register<OP_RESHAPE>(ws, id, lowp_ops_reshape_nhwc);
  zest_register<OP_MUL>(ws, id, lowp_ops_mul_nhwc);
  // Works on float NHWC data rather than quantised bytes, and calls roi_align_multilevel_f32 for
  // its crops.
  zest_register<OP_RCNN_PROPOSAL>(ws, id, lowp_ops_rcnn_proposal_nhwc_f32);
  zest_register<OP_MASK_POSTPROCESSOR>(ws, id, lowp_ops_mask_postprocesser_nhwc_f32);
  zest_register<OP_RELUMA>(ws, id, lowp_ops_reluma_nhwc);
  zest_register<OP_DEPTH2SPACE>(ws, id, lowp_ops_depth2space_nhwc);
  zest_register<OP_TENSORFLOW_SPLIT>(ws, id, lowp_ops_tensorflow_split_nhwc);
  zest_register<OP_PAD>(ws, id, lowp_ops_pad_nhwc);
  zest_register<OP_SHUFFLECHANNEL>(ws, id, lowp_ops_shufflechannel_nhwc);
  zest_register<OP_SPACE2DEPTH>(ws, id, lowp_ops_space2depth_nhwc);
  // Runs even when the NCHW table has already done the same setup on this workspace.
  lowp_set_thread(ws);
}
