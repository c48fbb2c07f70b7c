// Zero padding of height and width on the GPU.
#include <cmath>

#include "cl_op_common.h"
#include "cl_ops.h"

// Zero-pads a single-image fp16 tensor in height and width on the GPU. The entry refuses batch or
// channel pads and negative pads, and requires the output to be exactly the padded input. Set-up
// mode then tags the output, and in the recording pass only init_pad_kernel creates and binds
// "pad_half" and records its launch. Per-op mode uploads the input image and has ly_pad_float
// enqueue that record.
ZEST_LOG_SOURCE("impl_cl/cl_pad");

int init_pad_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int out_h, int out_w, int in_c,
                    int in_w, int unused, const opp_pad* p) {
  (void)in_w;
  (void)unused;
  // The channel pads are bound as well, though the entry lets only zeros through.
  const cl_int st = cl_record_layer(mgr, name, "pad_half", cl_c4(in_c), out_w, out_h, [&](cl_args& a) {
    a.mem(in)
        .mem(out)
        .value(p->pad_c_before)
        .value(p->pad_c_after)
        .value(p->pad_h_before)
        .value(p->pad_h_after)
        .value(p->pad_w_before)
        .value(p->pad_w_after)
        .value(in_c);
  });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_pad_float(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s, pad kernel enqueue set failed, ocl_status = %d.",
                          name);
}

int cl_ops_pad_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pad* p) {
  if (ws == nullptr || p == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: pad needs two single-image tensors and a record", name);
  }
  // The kernel pads height and width only.
  if (p->pad_n_before != 0 || p->pad_n_after != 0 || p->pad_c_before != 0 || p->pad_c_after != 0 ||
      p->pad_h_before < 0 || p->pad_h_after < 0 || p->pad_w_before < 0 || p->pad_w_after < 0) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: pads n %d/%d, c %d/%d, h %d/%d, w %d/%d unsupported", name,
              p->pad_n_before, p->pad_n_after, p->pad_c_before, p->pad_c_after, p->pad_h_before,
              p->pad_h_after, p->pad_w_before, p->pad_w_after);
  }
  // The sums are in 64 bits so large dimensions plus pads can't overflow int. For example, input 3
  // x 5 x 7 with h pads 1/2 and w pads 0/3 needs output 3 x 8 x 10.
  if (out->c != in->c || static_cast<int64_t>(out->h) != int64_t{in->h} + p->pad_h_before + p->pad_h_after ||
      static_cast<int64_t>(out->w) != int64_t{in->w} + p->pad_w_before + p->pad_w_after) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d x %d padded is not output %d x %d x %d", name, in->c, in->h,
              in->w, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        out->fuse_state = 24;
        // Only the recording pass makes images and the kernel record; the other set-up passes only
        // tag the output.
        if (!cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_mem out_image = cl_tensor_image(out, CL_MEM_READ_WRITE);
        const int root = static_cast<int>(std::sqrt(static_cast<double>(in->c)));
        return init_pad_kernel(name, mgr, in_image, out_image, out->h, out->w, in->c, in->w, root, p);
      },
      [&](const cl_log_site& site) {
        return cl_run_layer(site, name, &in, 1, out, [&] { return ly_pad_float(name, mgr); });
      });
}
