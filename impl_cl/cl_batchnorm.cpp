// Batch normalisation on the GPU, (x - mean) / divisor with the divisor as
// given; in place on a convolution output it hands its parameters to the
// convolution instead.
#include "cl_fold.h"
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_batchnorm");

namespace {

// The divisor's padding lanes read 1, so padding channels stay 0 instead of
// becoming 0/0.
void upload_divisor(_vtensor_* variance) {
  if (variance->cl_f16 != nullptr) return;
  cl_mem b = cl_upload_buffer_f16(variance, CL_MEM_READ_ONLY, LAYOUT_NHWC);
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(variance);
  const int count = variance->count();
  const int pad = (4 - count % 4) % 4;
  static const uint16_t kOnes[3] = {0x3C00, 0x3C00, 0x3C00};
  if (b != nullptr && pad > 0 && mgr != nullptr) {
    mgr->WriteBuffer(b, const_cast<uint16_t*>(kOnes), pad * 2, count * 2);
  }
}

}  // namespace

int init_batch_norm_float(const char* name, nnnOCLMgr_t* mgr, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
                          _vtensor_* variance) {
  const cl_int st = cl_record_layer(
      mgr, name, "batch_norm_half", cl_c4(out->c), out->w, out->h,
      [&](cl_args& a) { a.mem(in->cl_image).mem(out->cl_image).mem(variance->cl_f16).mem(mean->cl_f16); });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_batch_norm(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s batchnorm kernel enqueue set failed, ocl_status = %d.", name);
}

int cl_ops_batchnorm_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                              _vtensor_* mean, _vtensor_* variance) {
  static constexpr cl_fold_layer kBatchNorm = {"batchnorm",
                                               5,
                                               &_vtensor_::fused_bn_mean,
                                               &_vtensor_::fused_bn_var,
                                               upload_divisor,
                                               init_batch_norm_float,
                                               ly_batch_norm};
  return cl_run_fold_layer(CL_LOG_SITE, kBatchNorm, name, ws, in, out, mean, variance);
}
