// The entry scale and batch norm share.
#include "cl_fold.h"

// Both callbacks see the same folded flag. In set-up it is computed once before the pass, while
// per-op mode decides again from the fields the convolution still holds.
int cl_run_fold_layer(const cl_log_site& site, const cl_fold_layer& layer, const char* name, _workspace_* ws,
                      _vtensor_* in, _vtensor_* out, _vtensor_* p, _vtensor_* q) {
  if (ws == nullptr || !cl_image_shape_ok(in) || !cl_image_shape_ok(out)) {
    CL_REFUSE_AT(site, ERR_CL_UNSUPPORTED, "%s: %s needs two single-image tensors", name, layer.what);
  }
  // Input and output must match exactly, and both parameter tensors must cover every output
  // channel.
  if (!cl_same_dims(in, out) || !cl_param_covers(p, out->c) || !cl_param_covers(q, out->c)) {
    CL_REFUSE_AT(site, ERR_CL_SHAPE, "%s: input %d x %d x %d, output %d x %d x %d, parameters too short",
                 name, in->c, in->h, in->w, out->c, out->h, out->w);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  if (cl_setup(ws)) {
    if (layer.prepare_q != nullptr) layer.prepare_q(q);
    if (!cl_fold_params_ready(p, q)) {
      CL_REFUSE_AT(site, ERR_CL_KERNEL, "%s: %s parameters cannot be uploaded", name, layer.what);
    }
  }
  // A folded layer leaves the output's layout alone in set-up mode.
  const bool folded =
      cl_setup(ws) && cl_fold_into_conv(ws, in, out, layer.field_p, p->cl_f16, layer.field_q, q->cl_f16);
  return cl_layer_pass(
      site, ws, folded ? nullptr : out,
      [&] {
        if (folded) return 0;
        // A folded layer works in place, so skipping this keeps the input's tag 2, which the
        // recording pass checks to keep the layer folded.
        out->fuse_state = layer.fuse_state;
        if (!cl_recording(ws)) return 0;
        cl_tensor_image(in, CL_MEM_READ_WRITE);
        if (in != out) cl_tensor_image(out, CL_MEM_READ_WRITE);
        return layer.init(name, mgr, in, out, p, q);
      },
      [&](const cl_log_site& at) {
        out->layout = LAYOUT_NHWC;
        // Still attached means the convolution's own launch applies these parameters, so nothing
        // is enqueued here.
        if (cl_folded_into_conv(ws, in, out,
                                in->*layer.field_p == p->cl_f16 && in->*layer.field_q == q->cl_f16)) {
          return 0;
        }
        return cl_run_layer(at, name, &in, 1, out, [&] { return layer.enqueue(name, mgr); });
      });
}
