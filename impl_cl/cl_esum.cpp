// Element-wise sum of two to four images on the GPU, with a following relu
// or clipped relu folded in.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_esum");

// Records the launch that later passes replay, over a grid of cl_c4(ch) by w by h. The
// coefficients are accepted but never bound, so the kernel receives no weights.
int init_eltwise_sum(const char* name, nnnOCLMgr_t* mgr, float coeff0, float coeff1, cl_mem a, cl_mem b,
                     cl_mem c, cl_mem d, cl_mem output, cl_mem output_relu, int h, int w, int ch,
                     short nInputs, short relu_type, float relu_maxvalue) {
  (void)coeff0;
  (void)coeff1;
  // Two and three inputs share the kernel with three image slots, and nInputs is bound as a value
  // so the kernel receives the count. Only four inputs need the variant with a slot for d.
  const char* kernel = nInputs < 4 ? "elewise_sum_compact_half" : "elewise_sum_compact_half_4";
  const cl_int st = cl_record_layer(mgr, name, kernel, cl_c4(ch), w, h, [&](cl_args& args) {
    args.mem(a).mem(b).mem(c);
    if (nInputs == 4) args.mem(d);
    args.mem(output).mem(output_relu).value(nInputs).value(relu_type).value(relu_maxvalue);
  });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

// Enqueues the launch that init_eltwise_sum recorded under name, so it can only succeed after a
// recording pass has run.
int ly_eltwise_sum_float_image(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s esum kernel enqueue set failed, ocl_status = %d.",
                          name);
}

int cl_ops_esum_gpu_fp16(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out) {
  const size_t n = inputs.size();
  if (ws == nullptr || n < 2 || n > 4 || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: esum takes 2 to 4 inputs, got %d", name, static_cast<int>(n));
  }
  for (const _vtensor_* t : inputs) {
    if (t == nullptr || !cl_same_dims(t, out)) {
      CL_REFUSE(ERR_CL_SHAPE, "%s: every input must have the output's %d x %d x %d", name, out->c, out->h,
                out->w);
    }
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  out->fuse_state = 12;
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // Clearing here keeps a link left from an earlier pass from steering the recording pass.
        if (!cl_recording(ws)) {
          // The activations after this sum mark it again in this pass.
          out->act_fused = 0;
          out->fused_output = nullptr;
          return 0;
        }
        cl_mem images[4];
        for (size_t i = 0; i < n; ++i) images[i] = cl_tensor_image(inputs[i], CL_MEM_READ_WRITE);
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        short relu_type = 0;
        float relu_max = -1.0f;
        cl_mem relu_image = out_image;
        _vtensor_* link = out->fused_output;
        // A linked output tagged 6 gets the relu written to its own image, with its own limit.
        // Otherwise a relu marked on this output is applied into the sum's own image.
        if (link != nullptr && link->fuse_state == 6) {
          relu_type = 1;
          relu_max = link->act_max;
          relu_image = cl_tensor_image(link, CL_MEM_READ_WRITE);
        } else if (out->act_fused != 0) {
          relu_type = 1;
          relu_max = out->act_max;
        }
        // Absent slots repeat the last input so no unset handle is bound. With two inputs, c and d
        // are both images[1].
        cl_mem c = n >= 3 ? images[2] : images[n - 1];
        cl_mem d = n >= 4 ? images[3] : images[n - 1];
        return init_eltwise_sum(name, mgr, 1.0f, 1.0f, images[0], images[1], c, d, out_image, relu_image,
                                out->h, out->w, out->c, static_cast<short>(n), relu_type, relu_max);
      },
      [&](const cl_log_site& site) {
        return cl_run_layer(site, name, inputs.data(), inputs.size(), out,
                            [&] { return ly_eltwise_sum_float_image(name, mgr); });
      });
}
