// prelu on the GPU: a float slope per channel; never folded.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_prelu");

// Records a prelu_half launch under this layer name, with global size cl_c4(c) by w by h and
// arguments input, output and slope in that order. count is unused. Returns the failing OpenCL
// status, or 0.
int init_prelu_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, cl_mem slope, int count,
                      int w, int c, int h) {
  (void)count;
  const cl_int st = cl_record_layer(mgr, name, "prelu_half", cl_c4(c), w, h,
                                    [&](cl_args& a) { a.mem(in).mem(out).mem(slope); });
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "[ERROR] %s, kernel arguments set failed.", name);
    return st;
  }
  return 0;
}

// Enqueues the launch recorded under this name and returns its status.
int ly_prelu_float(const char* name, nnnOCLMgr_t* mgr) {
  const cl_int st = cl_enqueue_layer(mgr, name);
  if (st != CL_SUCCESS) ZLOG(ZEST_LOG_ERROR, "prelu kernel enqueue failed");
  return st;
}

int cl_ops_prelu_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                          _vtensor_* slope) {
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: prelu needs two single-image tensors", name);
  }
  // The slope must hold at least out->c values, one per channel.
  if (!cl_same_dims(in, out) || !cl_param_covers(slope, out->c)) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d x %d, output %d x %d x %d, slope of %d values", name, in->c,
              in->h, in->w, out->c, out->h, out->w, slope ? slope->checked_count() : -1);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // Mark 7 is set in every pass; prelu never folds into the layer before it.
        out->fuse_state = 7;
        if (!cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        // In place, the kernel reads and writes one image.
        cl_mem out_image = in == out ? in_image : cl_tensor_image(out, CL_MEM_READ_WRITE);
        cl_mem slope_buffer = cl_upload_buffer_f32(slope, CL_MEM_READ_WRITE);
        return init_prelu_kernel(name, mgr, in_image, out_image, slope_buffer, in->count(), out->w, out->c,
                                 out->h);
      },
      [&](const cl_log_site& site) {
        // A failed enqueue is logged by ly_prelu_float alone.
        return cl_run_layer(
            site, name, &in, 1, out, [&] { return ly_prelu_float(name, mgr); }, false);
      });
}
