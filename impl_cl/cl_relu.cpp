// relu and clipped relu on the GPU, folded into the convolution or sum that
// produces their input when the network is replayed.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_relu");

int init_relu_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int count, int w, int c,
                     int h, float maxvalue) {
  (void)count;
  const cl_int st = cl_record_layer(mgr, name, "relu_half", cl_c4(c), w, h,
                                    [&](cl_args& a) { a.mem(in).mem(out).value(maxvalue); });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_relu_float(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s relu kernel enqueue set failed, ocl_status = %d.",
                          name);
}

namespace {

// A clip bound of 0, below 0 or NaN clips nothing.
bool same_clip(float a, float b) {
  const bool clips_a = a > 0.0f, clips_b = b > 0.0f;
  return clips_a == clips_b && (!clips_a || a == b);
}

// Whether the producer of `in` applies this activation: its kernel applies
// one, so only the first activation after it folds and every later one runs
// as its own layer. Decided again, the same way, in every pass: the first
// one finds its own mark. A later in-place one with the same clip changes
// nothing and shares the fold.
bool producer_applies(const _vtensor_* in, const _vtensor_* out, float max) {
  if (in == out) return in->fused_output == nullptr && (in->act_fused == 0 || same_clip(in->act_max, max));
  return in->act_fused == 0 && (in->fused_output == nullptr || in->fused_output == out);
}

}  // namespace

int cl_ops_reluma_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, float max) {
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: relu needs two single-image tensors", name);
  }
  if (!cl_same_dims(in, out)) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d x %d differs from output %d x %d x %d", name, in->c, in->h,
              in->w, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  const bool foldable =
      ws->replay_kernels && (in->fuse_state == 2 || in->fuse_state == 12) && producer_applies(in, out, max);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        if (in == out) {
          if (foldable) {
            out->act_fused = 1;
            out->act_max = max;
          } else {
            out->fuse_state = 6;
          }
        } else {
          out->fuse_state = 6;
          if (foldable) {
            in->fused_output = out;
            out->act_max = max;
          }
        }
        if (foldable || !cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_mem out_image = in == out ? in_image : cl_tensor_image(out, CL_MEM_READ_WRITE);
        return init_relu_kernel(name, mgr, in_image, out_image, in->count(), out->w, out->c, out->h, max);
      },
      [&](const cl_log_site& site) {
        if (foldable) return 0;
        return cl_run_layer(site, name, &in, 1, out, [&] { return ly_relu_float(name, mgr); });
      });
}

int cl_ops_relu_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return cl_ops_reluma_gpu_fp16(name, ws, in, out, -1.0f);
}
