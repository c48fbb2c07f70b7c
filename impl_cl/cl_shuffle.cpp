// Channel shuffle on the GPU: out[k * g + j] = in[j * (C / g) + k].
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_shuffle");

// The first global dimension is 1, so each work item handles a whole pixel. The kernel receives
// the group count and the total channel count; count is unused. For C = 6 and g = 2, output
// channel 1 (k = 0, j = 1) is input channel 3.
int init_shuffle_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int count, int w, int c,
                        int h, int group) {
  (void)count;
  // One work item per pixel walks the pixel's channels.
  const cl_int st = cl_record_layer(mgr, name, "shuffle_channel_half", 1, w, h,
                                    [&](cl_args& a) { a.mem(in).mem(out).value(group).value(c); });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_shuffle_float(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s, shuffle kernel enqueue set failed, ocl_status = %d.", name);
}

int cl_ops_shufflechannel_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                   int group) {
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: shufflechannel needs two single-image tensors", name);
  }
  // An in-place call is refused, and so is a group count that does not divide the channels: 6
  // channels in 4 groups fails.
  if (in == out || group < 1 || in->c % group != 0) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: %d channels in %d groups unsupported", name, in->c, group);
  }
  if (!cl_same_dims(in, out)) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d x %d differs from output %d x %d x %d", name, in->c, in->h,
              in->w, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // Mark 25 is set in every pass, including passes that record nothing.
        out->fuse_state = 25;
        if (!cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        // Input and output always have separate images, since in-place calls were refused above.
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        return init_shuffle_kernel(name, mgr, in_image, out_image, in->count(), out->w, out->c, out->h,
                                   group);
      },
      [&](const cl_log_site& site) {
        return cl_run_layer(site, name, &in, 1, out, [&] { return ly_shuffle_float(name, mgr); });
      });
}
