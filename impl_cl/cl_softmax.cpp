// The GPU softmax layer passes its scores through; the segmentation API
// normalises them on the host.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_softmax");

// Takes the layer's record directly, binds the input and output images, then records a launch of
// cl_c4(c) by w by h. A missing record gives ERR_CL_KERNEL; an argument failure returns the status
// through CL_KERNEL_STATUS.
int init_softmax_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int w, int h, int c) {
  cl_int st = CL_SUCCESS;
  // st is set by the lookup; a null record and a failed status are both treated as a failed kernel
  // creation.
  oclKernelInfo* record = cl_layer_record(mgr, name, "softmax", &st);
  if (record == nullptr || st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "%s, softmax create kernel failed, ocl_status = %d.", name, st);
    return ERR_CL_KERNEL;
  }
  st = cl_args(record->kernel).mem(in).mem(out).status();
  if (st != CL_SUCCESS) return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
  // The parameters arrive in the order w, h, c but launch in the order c, w, h.
  cl_record_launch(mgr, record, name, cl_c4(c), w, h);
  return 0;
}

int ly_softmax(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name),
                          "%s,softmax kernel enqueue set failed, ocl_status = %d.", name);
}

int cl_ops_softmax_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: softmax needs two single-image tensors", name);
  }
  if (!cl_same_dims(in, out)) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: input %d x %d x %d differs from output %d x %d x %d", name, in->c, in->h,
              in->w, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        // Mark 10 is set whether or not this pass records a kernel.
        out->fuse_state = 10;
        if (!cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        // In place, both kernel arguments are the same image.
        cl_mem out_image = in == out ? in_image : cl_tensor_image(out, CL_MEM_READ_WRITE);
        return init_softmax_kernel(name, mgr, in_image, out_image, out->w, out->h, out->c);
      },
      [&](const cl_log_site& site) {
        return cl_run_layer(site, name, &in, 1, out, [&] { return ly_softmax(name, mgr); });
      });
}
