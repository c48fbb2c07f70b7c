// Channel split of one image into two to four images on the GPU, whole
// texel blocks at a time.
#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_split");

// Records one work item per four-channel group of each pixel. Each output's channel count is
// passed divided by four, followed by the input's group count; n is unused. For in_c = 24 and
// outputs of 8 and 16 channels, groups is 6 and the counts passed are 2, 4, 4, 4.
int init_split(const char* name, nnnOCLMgr_t* mgr, cl_mem out1, cl_mem out2, cl_mem out3, cl_mem out4,
               cl_mem in, int in_h, int in_w, short in_c, int c1, int c2, int c3, int c4, int n) {
  (void)n;
  // Exact, because the checks in the entry make in_c the sum of multiples of 4.
  const int groups = in_c / 4;
  const cl_int st = cl_record_layer(mgr, name, "tf_split_half", groups, in_w, in_h, [&](cl_args& a) {
    a.mem(in).mem(out1).mem(out2).mem(out3).mem(out4);
    a.value(c1 / 4).value(c2 / 4).value(c3 / 4).value(c4 / 4).value(groups);
  });
  return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
}

int ly_split(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s split kernel enqueue set failed, ocl_status = %d.",
                          name);
}

int cl_ops_tf_split_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in,
                             std::vector<_vtensor_*>& outputs, int axis) {
  (void)axis;
  const size_t n = outputs.size();
  // in->c is capped at 32767 because it is narrowed to short when passed to init_split.
  if (ws == nullptr || !cl_image_shape_ok(in) || n < 2 || n > 4 || in->c > 32767) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: split takes one image into 2 to 4 outputs, got %d", name,
              static_cast<int>(n));
  }
  // Summed in 64 bits, so large channel counts cannot overflow before the comparison with in->c.
  int64_t channels = 0;
  for (const _vtensor_* t : outputs) {
    if (t == nullptr || !cl_image_shape_ok(t) || t->c % 4 != 0) {
      CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: split outputs need channel counts that are multiples of 4", name);
    }
    if (t->h != in->h || t->w != in->w) {
      CL_REFUSE(ERR_CL_SHAPE, "%s: output %d x %d differs from input %d x %d", name, t->h, t->w, in->h,
                in->w);
    }
    channels += t->c;
  }
  if (channels != in->c) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: outputs hold %lld channels, input %d", name,
              static_cast<long long>(channels), in->c);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  // Several outputs: each is marked by the entry itself.
  return cl_layer_pass(
      CL_LOG_SITE, ws, nullptr,
      [&] {
        // All four kernel slots must be bound. Slots past n repeat the last output's image and
        // count: with n = 2, slots 2 and 3 both take outputs[1].
        if (!cl_recording(ws)) return 0;
        cl_mem images[4];
        int counts[4];
        for (size_t i = 0; i < 4; ++i) {
          _vtensor_* t = outputs[i < n ? i : n - 1];
          // Only real outputs get their images created and their layout set to NHWC.
          if (i < n) {
            cl_tensor_image(t, CL_MEM_READ_WRITE);
            t->layout = LAYOUT_NHWC;
          }
          images[i] = t->cl_image;
          counts[i] = t->c;
        }
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        return init_split(name, mgr, images[0], images[1], images[2], images[3], in_image, in->h, in->w,
                          static_cast<short>(in->c), counts[0], counts[1], counts[2], counts[3],
                          static_cast<int>(n));
      },
      [&](const cl_log_site& site) {
        // Host data of the input go up like every other operator's.
        if (cl_upload_image(in, CL_MEM_READ_WRITE, LAYOUT_NHWC) == nullptr) {
          CL_REFUSE_AT(site, ERR_CL_KERNEL, "%s: input image unavailable", name);
        }
        CL_RETURN_IF_FAILED_AT(site, ly_split(name, mgr));
        // Every output is marked after the one enqueue, since the kernel writes all of them.
        for (_vtensor_* t : outputs) cl_mark_image_current(t);
        return 0;
      });
}
