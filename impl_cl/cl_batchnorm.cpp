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
cl_mem upload_divisor(_vtensor_* variance) {
  if (variance->cl_f16 != nullptr) return variance->cl_f16;
  cl_mem b = cl_upload_buffer_f16(variance, CL_MEM_READ_ONLY, LAYOUT_NHWC);
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(variance);
  const int count = variance->count();
  const int pad = (4 - count % 4) % 4;
  static const uint16_t kOnes[3] = {0x3C00, 0x3C00, 0x3C00};
  if (b != nullptr && pad > 0 && mgr != nullptr) {
    mgr->WriteBuffer(b, const_cast<uint16_t*>(kOnes), pad * 2, count * 2);
  }
  return b;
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
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: batchnorm needs two single-image tensors", name);
  }
  if (!cl_same_dims(in, out) || !cl_param_covers(mean, out->c) || !cl_param_covers(variance, out->c)) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d x %d, output %d x %d x %d, parameters too short", name, in->c,
              in->h, in->w, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  if (cl_setup(ws)) {
    upload_divisor(variance);
    if (!cl_fold_params_ready(mean, variance)) {
      CL_REFUSE(ERR_CL_KERNEL, "%s: batchnorm parameters cannot be uploaded", name);
    }
    if (cl_fold_into_conv(ws, in, out, &_vtensor_::fused_bn_var, variance->cl_f16, &_vtensor_::fused_bn_mean,
                          mean->cl_f16)) {
      ++ws->call_index;
      return 0;
    }
    out->fuse_state = 5;
    if (cl_recording(ws)) {
      cl_tensor_image(in, CL_MEM_READ_WRITE);
      if (in != out) cl_tensor_image(out, CL_MEM_READ_WRITE);
      CL_RETURN_IF_FAILED(init_batch_norm_float(name, mgr, in, out, mean, variance));
    }
    out->layout = LAYOUT_NHWC;
    ++ws->call_index;
    return 0;
  }
  ++ws->call_index;
  out->layout = LAYOUT_NHWC;
  if (cl_folded_into_conv(ws, in, out,
                          in->fused_bn_var == variance->cl_f16 && in->fused_bn_mean == mean->cl_f16)) {
    return 0;
  }
  return cl_run_layer(CL_LOG_SITE, name, &in, 1, out, [&] { return ly_batch_norm(name, mgr); });
}
