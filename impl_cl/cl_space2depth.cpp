// Space-to-depth on the GPU from a float NHWC buffer into an image:
// output channel (dy * b + dx) * Ci + ci of pixel (y, x) is input channel ci
// of pixel (b * y + dy, b * x + dx).
#include <cmath>

#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_space2depth");

int ly_space2depth_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in_f32, cl_mem out, int b, int in_w,
                        int out_w, int out_h, int out_c, int unused) {
  (void)unused;
  cl_int st = CL_SUCCESS;
  oclKernelInfo* record = cl_layer_record(mgr, name, "space2depth_half_fltbuf2fltimg", &st);
  if (record != nullptr && st == CL_SUCCESS) {
    const int ic = out_c / b / b;
    st = cl_args(record->kernel).mem(in_f32).mem(out).value(b).value(in_w).value(out_c).value(ic).status();
    if (st == CL_SUCCESS) cl_record_launch(mgr, record, name, cl_c4(out_c), out_w, out_h);
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR,
         "%s, kernel arguments set failed, ocl_status = %d, kernel = %p, input = %p, outputs = %p.", name, st,
         record ? static_cast<void*>(record->kernel) : nullptr, static_cast<void*>(in_f32),
         static_cast<void*>(out));
    return ERR_CL_KERNEL;
  }
  return 0;
}

int ly_space2depth_float(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s space2depth kernel enqueue set failed, ocl_status = %d.", name);
}

int cl_ops_space2depth_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                const opp_spacedepth* p) {
  if (ws == nullptr || p == nullptr || in == nullptr || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: space2depth needs its tensors and a record", name);
  }
  // The block follows from the channel ratio; the kernel reads b x b input
  // pixels per output pixel, which must all lie inside the input.
  const int b = in->c > 0 ? static_cast<int>(std::sqrt(static_cast<double>(out->c / in->c))) : 0;
  if (b < 1 || in->checked_count() < 0 || in->n != 1 || out->c != b * b * in->c || in->w != b * out->w ||
      in->h < b * out->h) {
    CL_REFUSE(ERR_CL_SHAPE, "%s, output->c = %d, input->c = %d", name, out->c, in->c);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        out->fuse_state = 23;
        if (!cl_recording(ws)) return 0;
        cl_mem in_buffer = cl_tensor_buffer_f32(in, CL_MEM_READ_WRITE);
        cl_mem out_image = p->buffer_type == 0 ? cl_tensor_image(out, CL_MEM_READ_WRITE) : out->cl_image;
        return ly_space2depth_init(name, mgr, in_buffer, out_image, b, in->w, out->w, out->h, out->c,
                                   p->buffer_type);
      },
      [&](const cl_log_site& site) {
        // The input is a float buffer, not an image.
        if (cl_upload_buffer_f32(in, CL_MEM_READ_WRITE) == nullptr) {
          CL_REFUSE_AT(site, ERR_CL_KERNEL, "%s: input buffer unavailable", name);
        }
        CL_RETURN_IF_FAILED_AT(site, ly_space2depth_float(name, mgr));
        out->layout = LAYOUT_NHWC;
        cl_mark_image_current(out);
        return 0;
      });
}
