// Average pooling on the GPU: the clipped window's sum divided by the full
// window area.
#include <cmath>

#include "cl_op_common.h"
#include "cl_ops.h"
#include "cl_pooling_args.h"

// Average pooling uses ceil-mode output sizes. It records one layer kernel when recording and
// enqueues it when run, and supports batch 1 only.
ZEST_LOG_SOURCE("impl_cl/cl_avgpooling");

namespace {

// Output extent the kernel's launch covers, computed in single precision.
int pooled_extent(int in, int pad, int kernel, int stride) {
  // Ceil mode lets the last window hang past the padded edge. For example, in 7, pad 0, kernel 3,
  // stride 2 gives ceil(4/2)+1 = 3, while in 8 gives ceil(5/2)+1 = 4.
  return static_cast<int>(std::ceil(static_cast<float>(in + 2 * pad - kernel) / static_cast<float>(stride))) +
         1;
}

}  // namespace

int ly_pooling_avg_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in, int in_w, int in_h, int in_c,
                        cl_mem out, cl_mem unused0, int kernel_w, int kernel_h, int stride_w, int stride_h,
                        int pad_w, int pad_h, cl_mem unused1, int unused2, int unused3, int out_c) {
  (void)in_c;
  (void)unused0;
  (void)unused1;
  (void)unused2;
  (void)unused3;
  // A zero channel count is refused before anything is recorded.
  if (out_c == 0) {
    ZLOG(ZEST_LOG_ERROR, "%s, imagememi null.", name);
    return ERR_CL_KERNEL;
  }
  const int out_w = pooled_extent(in_w, pad_w, kernel_w, stride_w);
  const int out_h = pooled_extent(in_h, pad_h, kernel_h, stride_h);
  const POOLING_MAX_ARGS args =
      pooling_args_of(in_w, in_h, kernel_w, kernel_h, stride_w, stride_h, pad_w, pad_h);
  // The launch is cl_c4(out_c) by out_w by out_h. The kernel takes the input, the output and the
  // packed window arguments.
  const cl_int st = cl_record_layer(mgr, name, "pooling_avg_half", cl_c4(out_c), out_w, out_h,
                                    [&](cl_args& a) { a.mem(in).mem(out).value(args); });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_pooling_avg_float(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s AvgPooling kernel enqueue set failed, ocl_status = %d.", name);
}

int ly_pooling_avg_float_ln(const char* name, nnnOCLMgr_t* mgr, int ln) {
  // Only a batch of 1 is enqueued; any other value fails without touching the queue.
  if (ln != 1) {
    ZLOG(ZEST_LOG_ERROR, "%s only support ln == 1 recently. ", name);
    return ERR_CL_KERNEL;
  }
  return ly_pooling_avg_float(name, mgr);
}

int cl_ops_avgpooling_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                               const opp_pooling* p) {
  if (ws == nullptr || p == nullptr || in == nullptr || out == nullptr) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: avgpooling needs its tensors and a record", name);
  }
  // This is refused here as well, so a graph with a larger batch fails before any image is made.
  if (in->n != 1) {
    ZLOG(ZEST_LOG_ERROR, "%s only support ln == 1 recently. ", name);
    CL_RETURN_IF_FAILED(ERR_CL_KERNEL);
  }
  if (!cl_image_shape_ok(in) || !cl_image_shape_ok(out) ||
      !pooling_args_fit(pool_geometry_of(*p, *in, *out))) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: window %d x %d, stride %d x %d, pads %d, %d unsupported", name,
              p->kernel_h, p->kernel_w, p->stride_h, p->stride_w, p->pad_top, p->pad_left);
  }
  // The launch covers the computed extent: it must be the output's exactly.
  const int pooled_w = pooled_extent(in->w, p->pad_left, p->kernel_w, p->stride_w);
  const int pooled_h = pooled_extent(in->h, p->pad_top, p->kernel_h, p->stride_h);
  // For example, an 8x8 input with a 3x3 window, stride 2 and no pad pools to 4x4, so a 3x3 output
  // is refused.
  if (in->c != out->c || pooled_w != out->w || pooled_h != out->h) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: pooled %d x %d x %d, output %d x %d x %d", name, in->c, pooled_h, pooled_w,
              out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // The images and kernel arguments are set up only while cl_recording(ws) is true;
        // otherwise this step does nothing and returns 0.
        if (!cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        // The output is marked NHWC before its kernel is recorded.
        out->layout = LAYOUT_NHWC;
        return ly_pooling_avg_init(name, mgr, in_image, in->w, in->h, in->c, out_image, nullptr, p->kernel_w,
                                   p->kernel_h, p->stride_w, p->stride_h, p->pad_left, p->pad_top, nullptr, 0,
                                   0, out->c);
      },
      [&](const cl_log_site& site) {
        // Running passes through ly_pooling_avg_float_ln, so the batch-1 rule holds again at
        // enqueue time.
        return cl_run_layer(site, name, &in, 1, out,
                            [&] { return ly_pooling_avg_float_ln(name, mgr, in->n); });
      });
}
