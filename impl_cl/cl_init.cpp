// Registration of the "cl_image16" backend and its teardown.
#include "cl_device.h"
#include "cl_ops.h"
#include "impl_ids.h"
#include "ocl_mgr.h"
#include "op_traits.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_cl/cl_init");

// A null manager gives false. A device is usable when the manager supports it, or when
// recognise_gpu_model returned 0 and the process-wide policy lets unrecognised devices through.
bool cl_device_usable(const nnnOCLMgr_t* mgr) {
  if (mgr == nullptr) return false;
  return mgr->IsSupportedGpu() || (mgr->gpuType == 0 && nnn_ocl_dev_policy().treat_unrecognised_as_supported);
}

// All operators are registered before the manager is touched, so the table is filled even when
// Init fails. Only use_gpu records whether the GPU can run them.
void impl_cl_image_fp16(_workspace_* ws) {
  if (ws == nullptr) return;
  constexpr int32_t id = IMPL_CL_IMAGE16;
  zest_register<OP_DATA>(ws, id, cl_ops_data_gpu_fp16);
  zest_register<OP_CONV>(ws, id, cl_ops_conv_gpu_fp16);
  zest_register<OP_BATCHNORM>(ws, id, cl_ops_batchnorm_gpu_fp16);
  zest_register<OP_SCALE>(ws, id, cl_ops_scale_gpu_fp16);
  zest_register<OP_RELU>(ws, id, cl_ops_relu_gpu_fp16);
  zest_register<OP_MAXPOOLING>(ws, id, cl_ops_maxpooling_gpu_fp16);
  zest_register<OP_ESUM>(ws, id, cl_ops_esum_gpu_fp16);
  zest_register<OP_INTERP>(ws, id, cl_ops_interp_gpu_fp16);
  zest_register<OP_SOFTMAX>(ws, id, cl_ops_softmax_gpu_fp16);
  zest_register<OP_CONCAT>(ws, id, cl_ops_concat_gpu_fp16);
  zest_register<OP_PRELU>(ws, id, cl_ops_prelu_gpu_fp16);
  zest_register<OP_AVGPOOLING>(ws, id, cl_ops_avgpooling_gpu_fp16);
  zest_register<OP_INNERPRODUCT>(ws, id, cl_ops_innerproduct_gpu_fp16);
  zest_register<OP_MASK_POSTPROCESSOR>(ws, id, cl_ops_mask_gpu_fp16);
  zest_register<OP_RELUMA>(ws, id, cl_ops_reluma_gpu_fp16);
  zest_register<OP_DEPTH2SPACE>(ws, id, cl_ops_depth2space_gpu_fp16);
  zest_register<OP_TENSORFLOW_SPLIT>(ws, id, cl_ops_tf_split_gpu_fp16);
  zest_register<OP_PAD>(ws, id, cl_ops_pad_gpu_fp16);
  zest_register<OP_SHUFFLECHANNEL>(ws, id, cl_ops_shufflechannel_gpu_fp16);
  zest_register<OP_SPACE2DEPTH>(ws, id, cl_ops_space2depth_gpu_fp16);

  nnnOCLMgr_t* mgr = ws->runtime != nullptr ? ws->runtime->ocl_mgr : nullptr;
  // Init runs on every registration; on a second call it releases what the first call made before
  // building anew.
  if (mgr == nullptr ||
      !mgr->Init(ws->ocl_profiling, ws->ocl_tune, ws->ocl_build_from_source, ws->ocl_save_program)) {
    // An earlier success on this workspace must not leave a GPU without a device.
    ws->use_gpu = false;
    ZLOG(ZEST_LOG_WARNING, "Set impl_cl_image_fp16 failed");
    return;
  }
  // This is set before the check so a usable device leaves it true, and an unusable one clears it
  // again.
  ws->use_gpu = true;
  if (!cl_device_usable(mgr)) {
    ws->use_gpu = false;
    ZLOG(ZEST_LOG_WARNING, "No supported GPU found. Set impl_cl_image_fp16 failed");
    return;
  }
  ZLOG(ZEST_LOG_INFO, "Set impl_cl_image_fp16 success");
}

// Releases the manager's OpenCL objects but keeps the manager. Uninit resets queue, context and
// program to null, so the destructor's later Uninit finds these already gone.
void cl_uninit(_workspace_* ws) {
  if (ws != nullptr && ws->runtime != nullptr && ws->runtime->ocl_mgr != nullptr) {
    ws->runtime->ocl_mgr->Uninit();
  }
}
