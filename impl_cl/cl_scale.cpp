// Per-channel scale and bias on the GPU; in place on a convolution output it
// hands its parameters to the convolution instead.
#include "cl_fold.h"
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_scale");

// Records a scale_bias_half launch that binds the input and output tensors' cl_image fields and
// the weight and bias cl_f16 fields as they stand; no memory is created here.
int init_scale_bias_float(const char* name, nnnOCLMgr_t* mgr, _vtensor_* in, _vtensor_* out,
                          _vtensor_* weight, _vtensor_* bias) {
  const cl_int st = cl_record_layer(
      mgr, name, "scale_bias_half", cl_c4(out->c), out->w, out->h,
      [&](cl_args& a) { a.mem(in->cl_image).mem(out->cl_image).mem(weight->cl_f16).mem(bias->cl_f16); });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_scale_bias(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s scale kernel enqueue set failed, ocl_status = %d.",
                          name);
}

int cl_ops_scale_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                          _vtensor_* bias) {
  // Gives cl_run_fold_layer this layer's label and number, the fused_scale_w and fused_scale_b
  // members of _vtensor_, no third member, and this file's record and enqueue functions.
  static constexpr cl_fold_layer kScale = {
      "scale",      3, &_vtensor_::fused_scale_w, &_vtensor_::fused_scale_b, nullptr, init_scale_bias_float,
      ly_scale_bias};
  return cl_run_fold_layer(CL_LOG_SITE, kScale, name, ws, in, out, weight, bias);
}
