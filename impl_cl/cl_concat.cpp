// Channel concatenation of two to four images of equal channel count (a
// multiple of 4) on the GPU.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_concat");

// Records the layer's kernel with a global size of c_out / 4 texel columns by w by h, so each work
// item writes one output texel of four channels.
int init_concat(const char* name, nnnOCLMgr_t* mgr, cl_mem i0, cl_mem i1, cl_mem i2, cl_mem i3, cl_mem output,
                int h, int w, int c_out, short ch) {
  // The layer's kernel is made once and reused by every later recording.
  const short packed = static_cast<short>(ch / 4);
  // For three inputs of 8 channels the first global dimension is 24 / 4 = 6.
  const cl_int st = cl_record_layer(mgr, name, "concat_channels_half", c_out / 4, w, h, [&](cl_args& a) {
    a.mem(i0).mem(i1).mem(i2).mem(i3).mem(output).value(packed);
  });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_concat_channels_image(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s concat kernel enqueue set failed, ocl_status = %d.", name);
}

int cl_ops_concat_gpu_fp16(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                           _vtensor_* out) {
  const size_t n = inputs.size();
  // inputs[0] is checked here so that its channel count can be read before the loop validates
  // every input.
  if (ws == nullptr || n < 2 || n > 4 || !cl_image_shape_ok(out) || inputs[0] == nullptr ||
      inputs[0]->c % 4 != 0) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: concat takes 2 to 4 inputs of a channel count that is a multiple of 4",
              name);
  }
  const int ch = inputs[0]->c;
  for (const _vtensor_* t : inputs) {
    if (t == nullptr || !cl_image_shape_ok(t) || t->c != ch) {
      CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: every input must have %d channels", name, ch);
    }
    if (t->h != out->h || t->w != out->w) {
      CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d differs from output %d x %d", name, t->h, t->w, out->h,
                out->w);
    }
  }
  // The output must hold exactly the inputs side by side; three inputs of 8 channels need 24.
  if (out->c != static_cast<int>(n) * ch) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: output has %d channels, inputs %d x %d", name, out->c, static_cast<int>(n),
              ch);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // Outside a recording pass the preparation step has nothing to set up and reports success.
        if (!cl_recording(ws)) return 0;
        cl_mem images[4];
        for (size_t i = 0; i < n; ++i) images[i] = cl_tensor_image(inputs[i], CL_MEM_READ_WRITE);
        // Empty slots repeat the last input's image, so the kernel always receives four image
        // handles; with two inputs, slots 2 and 3 both get inputs[1].
        for (size_t i = n; i < 4; ++i) images[i] = images[n - 1];
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        return init_concat(name, mgr, images[0], images[1], images[2], images[3], out_image, out->h, out->w,
                           out->c, static_cast<short>(ch));
      },
      [&](const cl_log_site& site) {
        // The run step passes every input and the output to cl_run_layer, with the enqueue as its
        // callback.
        return cl_run_layer(site, name, inputs.data(), inputs.size(), out,
                            [&] { return ly_concat_channels_image(name, mgr); });
      });
}
