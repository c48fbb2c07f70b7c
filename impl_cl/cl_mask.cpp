// The segmentation mask on the GPU: per pixel one byte from two or three
// class scores held in one texel, into a uint8 buffer of H x W bytes.
#include <algorithm>

#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_mask");

int init_mask_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int ow, int oh, int in_c) {
  cl_int st = CL_SUCCESS;
  // The kernel chosen when the layer is first recorded stays its kernel.
  oclKernelInfo* record = cl_layer_record(mgr, name, in_c == 3 ? "mask_half" : "mask_half_2", &st, true);
  if (record != nullptr && st == CL_SUCCESS) {
    st = cl_args(record->kernel).mem(in).mem(out).value(ow).value(oh).status();
    if (st == CL_SUCCESS) {
      const int m = mgr->GetKernelWorkGroupSize(record->kernel);
      size_t local[3] = {1, 1, 1};
      if (ow < m) {
        local[0] = static_cast<size_t>(ow);
        local[1] = static_cast<size_t>(cl_pow2_floor(std::min(m / ow, oh)));
      } else {
        local[0] = static_cast<size_t>(cl_pow2_floor(m));
        local[1] = static_cast<size_t>(std::min(1, oh));
      }
      const size_t gx = (static_cast<size_t>(ow) + local[0] - 1) / local[0] * local[0];
      const size_t gy = (static_cast<size_t>(oh) + local[1] - 1) / local[1] * local[1];
      cl_record_launch(mgr, record, name, gx, gy, 1, local);
    }
  }
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_mask(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s mask kernel enqueue set failed, ocl_status = %d.",
                          name);
}

int cl_ops_mask_gpu_fp16(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                         std::vector<_vtensor_*>& outputs, const opp_mask_postprocesser* p) {
  (void)p;
  _vtensor_* in = inputs.empty() ? nullptr : inputs[0];
  _vtensor_* out = outputs.empty() ? nullptr : outputs[0];
  if (ws == nullptr || !cl_image_shape_ok(in) || out == nullptr) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: mask needs a single-image input and an output", name);
  }
  // Scores of 2 to 4 classes fill one texel per pixel.
  if (in->c < 2 || in->c > 4) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: mask takes 2 to 4 score channels, got %d", name, in->c);
  }
  if (out->h != in->h || out->w != in->w || out->checked_count() < in->h * in->w) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: scores %d x %d, mask %d x %d x %d x %d", name, in->h, in->w, out->n, out->c,
              out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  // The output is a byte buffer, not an image: the set-up pass marks its
  // layout only when it records.
  return cl_layer_pass(
      CL_LOG_SITE, ws, nullptr,
      [&] {
        out->fuse_state = 19;
        if (!cl_recording(ws)) return 0;
        out->layout = LAYOUT_NHWC;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_mem out_buffer = cl_tensor_buffer_u8(out, CL_MEM_READ_WRITE);
        return init_mask_kernel(name, mgr, in_image, out_buffer, out->w, out->h, in->c);
      },
      [&](const cl_log_site& site) {
        if (cl_upload_image(in, CL_MEM_READ_WRITE, LAYOUT_NHWC) == nullptr) {
          CL_REFUSE_AT(site, ERR_CL_KERNEL, "%s: input image unavailable", name);
        }
        out->layout = LAYOUT_NHWC;
        CL_RETURN_IF_FAILED_AT(site, ly_mask(name, mgr));
        if (out->cl_u8 != nullptr) out->kind = KIND_CL_BUFFER_U8;
        return 0;
      });
}
