// The hand-shake by which an in-place scale or batch norm hands its fp16
// parameter buffers to the convolution that produced its input, so that the
// replayed network has no launch of its own for it.
#pragma once

#include "cl_op_common.h"

// Uploads each parameter tensor once as a read-only fp16 buffer; true when
// both buffers exist.
inline bool cl_fold_params_ready(_vtensor_* a, _vtensor_* b) {
  if (a->cl_f16 == nullptr) cl_upload_buffer_f16(a, CL_MEM_READ_ONLY, LAYOUT_NHWC);
  if (b->cl_f16 == nullptr) cl_upload_buffer_f16(b, CL_MEM_READ_ONLY, LAYOUT_NHWC);
  return a->cl_f16 != nullptr && b->cl_f16 != nullptr;
}

// Set-up mode. Foldable: replay on, in place, and the input written by a
// convolution (tag 2). In the first pass the buffers are attached unless an
// activation was folded into the convolution before this layer (it would
// then be applied after it), a layer of the same kind is attached already,
// or a scale is: the kernel applies the batch norm, then the scale, so only
// layers in that order fold and any other runs by itself, in network order.
// In the recording pass the layer stays folded
// only while its buffers are still attached: the convolution drops the
// folds its kernel cannot apply and then leaves tag 2, so this layer and the
// activations after it record their own launches, in network order.
inline bool cl_fold_into_conv(const _workspace_* ws, _vtensor_* in, const _vtensor_* out,
                              cl_mem _vtensor_::*field_a, cl_mem a, cl_mem _vtensor_::*field_b, cl_mem b) {
  if (!ws->replay_kernels || in != out || in->fuse_state != 2) return false;
  if (ws->pass_index != 1) {
    if (in->act_fused != 0 || in->fused_output != nullptr) return false;
    if (in->*field_a != nullptr || in->fused_scale_w != nullptr) return false;
    in->*field_a = a;
    in->*field_b = b;
    return true;
  }
  return in->*field_a == a && in->*field_b == b;
}

// Per-op mode: the layer was folded when recorded.
inline bool cl_folded_into_conv(const _workspace_* ws, const _vtensor_* in, const _vtensor_* out,
                                bool attached) {
  return ws->replay_kernels && in == out && in->fuse_state == 2 && attached;
}

// What a foldable per-channel layer differs in. Its parameters p and q are
// checked, uploaded and bound in that order.
struct cl_fold_layer {
  const char* what;  // the operator's word in log lines
  int fuse_state;    // its output's tag when it keeps a launch of its own
  // Where the convolution finds p's and q's buffers.
  cl_mem _vtensor_::*field_p;
  cl_mem _vtensor_::*field_q;
  // Uploads q's buffer its own way before both are uploaded; or NULL.
  void (*prepare_q)(_vtensor_* q);
  // Records the layer's launch (set-up, recording pass) and enqueues it
  // (per-op mode).
  int (*init)(const char* name, nnnOCLMgr_t* mgr, _vtensor_* in, _vtensor_* out, _vtensor_* p, _vtensor_* q);
  int (*enqueue)(const char* name, nnnOCLMgr_t* mgr);
};

// The entry of a foldable layer in every mode: shape checks, folding into
// the convolution before it or a launch of its own. Logs at `site`.
int cl_run_fold_layer(const cl_log_site& site, const cl_fold_layer& layer, const char* name, _workspace_* ws,
                      _vtensor_* in, _vtensor_* out, _vtensor_* p, _vtensor_* q);
