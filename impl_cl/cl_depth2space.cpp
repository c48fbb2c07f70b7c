// Depth-to-space on the GPU from an image into a single-channel plane, as
// bytes (x 255, saturating) or floats: channel dy * b + dx of pixel (y, x)
// lands at (b * y + dy, b * x + dx).
#include <cmath>

#include "cl_op_common.h"
#include "cl_ops.h"

ZEST_LOG_SOURCE("impl_cl/cl_depth2space");

namespace {

// Largest local extent not above `start` that divides `global`.
int dividing_local(int start, int global) {
  int l = start < 1 ? 1 : start;
  while (l > 1 && global % l != 0) --l;
  return l;
}

}  // namespace

int init_depth2space_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int in_h, int in_w,
                            int in_c, int out_w, int block, int kind) {
  cl_int st = CL_SUCCESS;
  oclKernelInfo* record = cl_layer_record(
      mgr, name, kind == 1 ? "depth2space_half_fltimg2u8buf" : "depth2space_half_fltimg2fltbuf", &st);
  if (record != nullptr && st == CL_SUCCESS) {
    st = cl_args(record->kernel).mem(in).mem(out).value(block).value(out_w).value(in_c).status();
  }
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "[ERROR] %s, kernel arguments set failed", name);
    return st;
  }
  // One work group spans every channel group of a pixel.
  const int g = cl_c4(in_c);
  const int m = mgr->GetKernelWorkGroupSize(record->kernel);
  if (g > m) {
    ZLOG(ZEST_LOG_ERROR, "%s: %d channel groups exceed the work-group limit %d", name, g, m);
    return ERR_CL_UNSUPPORTED;
  }
  // A whole row that fits is taken as it is; a partial one is a power of two.
  int ly = m / g;
  ly = ly > in_w ? in_w : cl_pow2_floor(ly);
  ly = dividing_local(ly, in_w);
  int lz = m / (g * ly);
  lz = lz > in_h ? in_h : lz;
  lz = dividing_local(cl_pow2_floor(lz), in_h);
  const size_t local[3] = {static_cast<size_t>(g), static_cast<size_t>(ly), static_cast<size_t>(lz)};
  cl_record_launch(mgr, record, name, g, in_w, in_h, local);
  return 0;
}

int ly_depth2space_float(const char* name, nnnOCLMgr_t* mgr) {
  const cl_int st = cl_enqueue_layer(mgr, name);
  if (st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "%s depth2space kernel enqueue set failed, ocl_status = %d.", name, st);
  }
  return st;
}

int cl_ops_depth2space_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                const opp_spacedepth* p) {
  if (ws == nullptr || p == nullptr || !cl_image_shape_ok(in) || out == nullptr) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: depth2space needs its tensors and a record", name);
  }
  const int kind = p->buffer_type;
  if (kind != 0 && kind != 1) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: output kind %d unsupported", name, kind);
  }
  // The kernel writes b * H_in rows of W_out values into the output buffer.
  const int b = static_cast<int>(std::sqrt(static_cast<double>(in->c)));
  const int64_t written = int64_t{b} * in->h * out->w;
  if (b * b != in->c || out->w != b * in->w || out->checked_count() < written) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: %d channels of %d x %d do not fill output %d x %d x %d x %d", name, in->c,
              in->h, in->w, out->n, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  return cl_layer_pass(
      CL_LOG_SITE, ws, out,
      [&] {
        out->fuse_state = 20;
        if (!cl_recording(ws)) return 0;
        cl_mem in_image = cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_mem out_buffer = kind == 1 ? cl_tensor_buffer_u8(out, CL_MEM_READ_WRITE)
                                      : cl_tensor_buffer_f32(out, CL_MEM_READ_WRITE);
        const int result =
            init_depth2space_kernel(name, mgr, in_image, out_buffer, in->h, in->w, in->c, out->w, b, kind);
        return result == ERR_CL_UNSUPPORTED || result == 0 ? result : ERR_CL_KERNEL;
      },
      [&](const cl_log_site& site) {
        // The output is a buffer of the record's kind, not an image.
        if (cl_upload_image(in, CL_MEM_READ_WRITE, LAYOUT_NHWC) == nullptr) {
          CL_REFUSE_AT(site, ERR_CL_KERNEL, "%s: input image unavailable", name);
        }
        CL_RETURN_IF_FAILED_AT(site, ly_depth2space_float(name, mgr) != CL_SUCCESS ? ERR_CL_KERNEL : 0);
        out->layout = LAYOUT_NHWC;
        cl_mem buffer = kind == 1 ? out->cl_u8 : out->cl_f32;
        if (buffer != nullptr) out->kind = kind == 1 ? KIND_CL_BUFFER_U8 : KIND_CL_BUFFER_F32;
        return 0;
      });
}
