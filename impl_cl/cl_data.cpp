// The first layer of a GPU network: an interleaved 8-bit frame in a uint8
// buffer to the first half-float image, (byte - mean[0]) * norm.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_data");

// A channel count of 3 picks the plain kernel, 4 picks the bgra kernel, and anything else picks
// the gray one. cl_ops_data_gpu_fp16 admits only 1, 3 or 4 channels, so the gray kernel serves 1.
// The launch is inputWidth by inputHeight by 1, one work item per pixel.
int ly_data_init(const char* name, nnnOCLMgr_t* mgr, cl_mem input, int inputWidth, int inputHeight,
                 int widStep, cl_mem mean, cl_mem output, float norm, int channels) {
  const char* kernel_name = channels == 3   ? "const_mean_half"
                            : channels == 4 ? "const_mean_bgra_half"
                                            : "const_mean_half_gray";
  cl_int st = CL_SUCCESS;
  oclKernelInfo* record = cl_layer_record(mgr, name, kernel_name, &st);
  // The argument order must match the kernel's parameters. The launch is recorded only when every
  // argument was set.
  if (record != nullptr && st == CL_SUCCESS) {
    st = cl_args(record->kernel)
             .mem(input)
             .value(inputWidth)
             .value(inputHeight)
             .value(widStep)
             .mem(mean)
             .mem(output)
             .value(norm)
             .status();
    if (st == CL_SUCCESS) cl_record_launch(mgr, record, name, inputWidth, inputHeight, 1);
  }
  // On failure the log shows the handles, with a null record shown as a null kernel. The caller
  // gets ERR_CL_KERNEL, not the OpenCL status.
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR,
         "%s, kernel arguments set failed, ocl_status = %d, kernel = %p, bgr = %p, outputs = %p.", name, st,
         record ? static_cast<void*>(record->kernel) : nullptr, static_cast<void*>(input),
         static_cast<void*>(output));
    return ERR_CL_KERNEL;
  }
  return 0;
}

int ly_data_const_mean(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s data kernel enqueue set failed, ocl_status = %d.",
                          name);
}

int cl_ops_data_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
                         float norm) {
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: data needs a single frame and a single image", name);
  }
  // The kernels read 1, 3 or 4 interleaved bytes per pixel and write one texel.
  if ((in->c != 1 && in->c != 3 && in->c != 4) || mean == nullptr || mean->checked_count() < 1) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: %d channels or an empty mean unsupported", name, in->c);
  }
  // More than four output channels would not fit in the single texel each pixel writes.
  if (out->h != in->h || out->w != in->w || out->c > 4) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: frame %d x %d x %d, output %d x %d x %d", name, in->c, in->h, in->w, out->c,
              out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  // The input is a byte buffer, not an image; the output's layout is set
  // when the launch is recorded.
  return cl_layer_pass(
      CL_LOG_SITE, ws, nullptr,
      [&] {
        // The mean is uploaded on every preparation pass, recording or not, before the early
        // return.
        cl_upload_buffer_f16(mean, CL_MEM_READ_ONLY, LAYOUT_NHWC);
        if (!cl_recording(ws)) return 0;
        out->layout = LAYOUT_NHWC;
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        cl_mem in_buffer = cl_tensor_buffer_u8(in, CL_MEM_READ_WRITE);
        // The row step is the frame's width times its channel count in bytes, so rows must be
        // tightly packed; a 640-wide 3-channel frame gives 1920.
        return ly_data_init(name, mgr, in_buffer, in->w, in->h, in->w * in->c, mean->cl_f16, out_image, norm,
                            in->c);
      },
      [&](const cl_log_site& site) {
        // At run time the frame's bytes are uploaded to the device buffer before the enqueue; if
        // no buffer results, the layer is refused with ERR_CL_KERNEL.
        if (cl_upload_buffer_u8(in, CL_MEM_READ_WRITE) == nullptr) {
          CL_REFUSE_AT(site, ERR_CL_KERNEL, "%s: frame buffer unavailable", name);
        }
        CL_RETURN_IF_FAILED_AT(site, ly_data_const_mean(name, mgr));
        // The output's layout and image state are set only after the enqueue succeeded, since the
        // macro above returns on failure.
        out->layout = LAYOUT_NHWC;
        cl_mark_image_current(out);
        return 0;
      });
}
