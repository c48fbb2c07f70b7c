// Per-channel scale and bias on the GPU; in place on a convolution output it
// hands its parameters to the convolution instead.
#include "cl_fold.h"
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_scale");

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
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: scale needs two single-image tensors", name);
  }
  if (!cl_same_dims(in, out) || !cl_param_covers(weight, out->c) || !cl_param_covers(bias, out->c)) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d x %d, output %d x %d x %d, parameters too short", name, in->c,
              in->h, in->w, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  if (cl_setup(ws)) {
    if (!cl_fold_params_ready(weight, bias)) {
      CL_REFUSE(ERR_CL_KERNEL, "%s: scale parameters cannot be uploaded", name);
    }
    if (cl_fold_into_conv(ws, in, out, &_vtensor_::fused_scale_w, weight->cl_f16, &_vtensor_::fused_scale_b,
                          bias->cl_f16)) {
      ++ws->call_index;
      return 0;
    }
    out->fuse_state = 3;
    if (cl_recording(ws)) {
      cl_tensor_image(in, CL_MEM_READ_WRITE);
      if (in != out) cl_tensor_image(out, CL_MEM_READ_WRITE);
      CL_RETURN_IF_FAILED(init_scale_bias_float(name, mgr, in, out, weight, bias));
    }
    out->layout = LAYOUT_NHWC;
    ++ws->call_index;
    return 0;
  }
  ++ws->call_index;
  out->layout = LAYOUT_NHWC;
  if (cl_folded_into_conv(ws, in, out,
                          in->fused_scale_w == weight->cl_f16 && in->fused_scale_b == bias->cl_f16)) {
    return 0;
  }
  return cl_run_layer(CL_LOG_SITE, name, &in, 1, out, [&] { return ly_scale_bias(name, mgr); });
}
