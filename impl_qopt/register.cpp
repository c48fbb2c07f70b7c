// The "QOPT" column of the operator tables and its thread pool.
#include <new>

#include "impl_ids.h"
#include "lowp_shared.h"
#include "op_traits.h"
#include "qopt_ops.h"
#include "thread_pool.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_init");

// Every operator of the QOPT NHWC column is bound to one implementation id, then the workers pool
// is rebuilt. A null workspace or runtime makes the call do nothing, because both the tables and
// the pool live on the runtime.
void impl_qopt_nhwc(_workspace_* ws) {
  if (!ws || !ws->runtime) return;
  const int32_t id = IMPL_QOPT_NHWC;
  // Each zest_register call ties one operator kind to this id. Interpolation takes the shared
  // low-precision function, not a QOPT one.
  zest_register<OP_DATA>(ws, id, qopt_ops_data_nhwc);
  zest_register<OP_CONV>(ws, id, qopt_ops_conv_nhwc);
  zest_register<OP_BATCHNORM>(ws, id, qopt_ops_batchnorm_nhwc);
  zest_register<OP_SCALE>(ws, id, qopt_ops_scale_nhwc);
  zest_register<OP_RELU>(ws, id, qopt_ops_relu_nhwc);
  zest_register<OP_MAXPOOLING>(ws, id, qopt_ops_maxpooling_nhwc);
  zest_register<OP_ESUM>(ws, id, qopt_ops_esum_nhwc);
  zest_register<OP_INTERP>(ws, id, lowp_ops_interp_nhwc);
  zest_register<OP_SOFTMAX>(ws, id, qopt_ops_softmax_nhwc);
  zest_register<OP_CONCAT>(ws, id, qopt_ops_concat_nhwc);
  zest_register<OP_PRELU>(ws, id, qopt_ops_prelu_nhwc);
  zest_register<OP_POWER>(ws, id, qopt_ops_power_nhwc);
  zest_register<OP_PADDING>(ws, id, qopt_ops_padding_nhwc);
  zest_register<OP_UPSAMPLING>(ws, id, qopt_ops_upsampling_nhwc);
  zest_register<OP_AVGPOOLING>(ws, id, qopt_ops_avgpooling_nhwc);
  zest_register<OP_INNERPRODUCT>(ws, id, qopt_ops_innerproduct_nhwc);
  zest_register<OP_NOLINEAR_MAP>(ws, id, qopt_ops_nolinear_map_nhwc);
  zest_register<OP_EMUL>(ws, id, qopt_ops_emul_nhwc);
  zest_register<OP_RESHAPE>(ws, id, qopt_ops_reshape_nhwc);
  zest_register<OP_MUL>(ws, id, qopt_ops_mul_nhwc);
  zest_register<OP_RCNN_PROPOSAL>(ws, id, qopt_ops_rcnn_proposal_nhwc_f32);
  zest_register<OP_MASK_POSTPROCESSOR>(ws, id, qopt_ops_mask_postprocesser_nhwc);
  zest_register<OP_RELUMA>(ws, id, qopt_ops_reluma_nhwc);
  zest_register<OP_DEPTH2SPACE>(ws, id, qopt_ops_depth2space_nhwc);
  zest_register<OP_TENSORFLOW_SPLIT>(ws, id, qopt_ops_tensorflow_split_nhwc);
  zest_register<OP_PAD>(ws, id, qopt_ops_pad_nhwc);
  zest_register<OP_SPACE2DEPTH>(ws, id, qopt_ops_space2depth_nhwc);

  // A second registration replaces the pool of the first one.
  qopt_destroy_workers_pools(ws);
  // With nothrow, a failed allocation yields null rather than throwing. Slot 0 is written only
  // when a pool exists.
  ZEST::WorkersPool* pool = new (std::nothrow) ZEST::WorkersPool();
  // If storing the pointer throws, the pool is deleted here and pool is set to null, so it does
  // not leak and the error below is logged.
  try {
    if (pool) ws->runtime->qopt_pools[0] = pool;
  } catch (const std::exception&) {
    delete pool;
    pool = nullptr;
  }
  // Only a log line reports the missing pool. The function returns nothing, so registration still
  // counts as done.
  if (!pool) ZLOG(ZEST_LOG_ERROR, "no QOPT workers pool; operators run on the calling thread");
}
