// Max pooling on the GPU over the window clipped to the input; an empty
// window gives 0. No index output is computed.
#include "cl_op_common.h"
#include "cl_ops.h"
#include "cl_pooling_args.h"
#include "op_entry.h"

// Max pooling for single-image fp16 tensors held as OpenCL images, split over the two workspace
// modes. The entry checks shapes and window geometry before the call is counted. In set-up mode it
// shapes any index tensor, and in the recording pass only it has ly_pooling_max_init create and
// bind the "pooling_max_half" kernel and record its launch under the layer name. In per-op mode
// cl_run_layer uploads the input image and ly_pooling_max_float_ln enqueues that record, so the
// recording pass must come first; a layer never recorded enqueues nothing and reports success.
ZEST_LOG_SOURCE("impl_cl/cl_maxpooling");

int ly_pooling_max_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in, int in_w, int in_h, int in_c,
                        cl_mem out, cl_mem unused0, int kernel_w, int kernel_h, int stride_w, int stride_h,
                        int pad_w, int pad_h, cl_mem unused1, int unused2, int unused3, int out_c, int out_h,
                        int out_w) {
  (void)in_c;
  (void)unused0;
  (void)unused1;
  (void)unused2;
  (void)unused3;
  int result = 0;
  // First global dimension of the launch, which spans (blocks, out_w, out_h).
  int blocks = cl_c4(out_c);
  // Zero output channels still records a one-block launch but returns ERR_CL_KERNEL, unless
  // recording itself fails, whose status then wins.
  if (out_c == 0) {
    ZLOG(ZEST_LOG_ERROR, "%s, kernel arguments set failed, ocl_status = %d.", name, 1);
    blocks = 1;
    result = ERR_CL_KERNEL;
  }
  const POOLING_MAX_ARGS args =
      pooling_args_of(in_w, in_h, kernel_w, kernel_h, stride_w, stride_h, pad_w, pad_h);
  // Nothing is recorded unless kernel creation and the binding of both images and the geometry
  // struct all succeed.
  const cl_int st = cl_record_layer(mgr, name, "pooling_max_half", blocks, out_w, out_h,
                                    [&](cl_args& a) { a.mem(in).mem(out).value(args); });
  if (st != CL_SUCCESS) return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
  return result;
}

int ly_pooling_max_float(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s maxpooling kernel enqueue set failed, ocl_status = %d.", name);
}

int ly_pooling_max_float_ln(const char* name, nnnOCLMgr_t* mgr, int ln) {
  // Only a batch of one is enqueued; any other count gives ERR_CL_UNSUPPORTED without touching the
  // queue.
  if (ln != 1) {
    ZLOG(ZEST_LOG_ERROR, "%s only support ln == 1 recently = %d.", name, ln);
    return ERR_CL_UNSUPPORTED;
  }
  return ly_pooling_max_float(name, mgr);
}

int cl_ops_maxpooling_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                               _vtensor_* indices, const opp_pooling* p) {
  if (ws == nullptr || p == nullptr || in == nullptr || out == nullptr) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: maxpooling needs its tensors and a record", name);
  }
  if (in->n != 1) {
    ZLOG(ZEST_LOG_ERROR, "%s only support ln == 1 recently = %d.", name, in->n);
    CL_RETURN_IF_FAILED(ERR_CL_UNSUPPORTED);
  }
  if (!cl_image_shape_ok(in) || !cl_image_shape_ok(out) ||
      !pooling_args_fit(pool_geometry_of(*p, *in, *out))) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: window %d x %d, stride %d x %d, pads %d, %d unsupported", name,
              p->kernel_h, p->kernel_w, p->stride_h, p->stride_w, p->pad_top, p->pad_left);
  }
  // Pooling keeps the channel count, so a mismatch is a shape error rather than an unsupported
  // case.
  if (in->c != out->c) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input has %d channels, output %d", name, in->c, out->c);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // Runs in every set-up pass; the index tensor only receives a shape, since nothing writes
        // indices.
        if (indices != nullptr) op_index_shape(indices, in);
        if (!cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        out->layout = LAYOUT_NHWC;
        // pad_left and pad_top become the kernel's pad_w and pad_h; the nulls and zeros fill
        // parameters the init function ignores.
        return ly_pooling_max_init(name, mgr, in_image, in->w, in->h, in->c, out_image, nullptr, p->kernel_w,
                                   p->kernel_h, p->stride_w, p->stride_h, p->pad_left, p->pad_top, nullptr, 0,
                                   0, out->c, out->h, out->w);
      },
      [&](const cl_log_site& site) {
        return cl_run_layer(site, name, &in, 1, out,
                            [&] { return ly_pooling_max_float_ln(name, mgr, in->n); });
      });
}
