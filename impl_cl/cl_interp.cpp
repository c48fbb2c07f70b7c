// Bilinear resize on the GPU (no half-pixel offset, edge clamped), with or
// without aligned corners.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_interp");

namespace {

// Source step of one axis, in single precision.
float source_step(int in, int out, bool align_corners) {
  // With one or zero output pixels the aligned form would divide by zero (out - 1 is 0), so the
  // step is 0.
  if (out <= 1) return 0.0f;
  // Example: 4 source pixels to 8 give 4/8 = 0.5 without aligned corners, and 3/7 ≈ 0.4286 with
  // them, so output 7 maps to 7 × 3/7 = source pixel 3.
  return align_corners ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                       : static_cast<float>(in) / static_cast<float>(out);
}

}  // namespace

// Records interp2_half over the output grid, with the two steps given as source pixels per output
// pixel. s is bound last, and the only caller passes 0.
int ly_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int out_w, int out_h, int out_c,
            float rwidth, float rheight, int in_w, int in_h, float s) {
  const cl_int st = cl_record_layer(mgr, name, "interp2_half", cl_c4(out_c), out_w, out_h, [&](cl_args& a) {
    a.mem(in).mem(out).value(rwidth).value(rheight).value(in_w).value(in_h).value(s);
  });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_interp(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s interp kernel enqueue set failed, ocl_status = %d.", name);
}

// Only channel counts must match; height and width may differ freely, since the steps are derived
// from them.
int cl_ops_interp_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                           const opp_interp* p) {
  if (ws == nullptr || p == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: interp needs two single-image tensors and a record", name);
  }
  if (in->c != out->c) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input has %d channels, output %d", name, in->c, out->c);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // Steps are computed at each recording from the current shapes, so a reshaped network
        // records fresh values.
        if (!cl_recording(ws)) return 0;
        const bool align = p->align_corners != 0;
        const float rwidth = source_step(in->w, out->w, align);
        const float rheight = source_step(in->h, out->h, align);
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        out->layout = LAYOUT_NHWC;
        return ly_init(name, mgr, in_image, out_image, out->w, out->h, out->c, rwidth, rheight, in->w, in->h,
                       0.0f);
      },
      [&](const cl_log_site& site) {
        // A failed enqueue is logged by ly_interp alone.
        return cl_run_layer(
            site, name, &in, 1, out, [&] { return ly_interp(name, mgr); }, false);
      });
}
