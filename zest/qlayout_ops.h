// Byte-moving operators on uint8 quantised tensors, shared by the quantised
// backends: depth-to-space, space-to-depth, constant pad, channel shuffle and
// split, each in a planar (_nchw) and an interleaved (_nhwc) variant.
//
// Each has its operator's implementation signature, counts the call in
// `call_index`, returns 0 at once in the set-up pass, and otherwise checks
// output dims and parameters against the input before writing anything:
// a mismatch logs an ERROR line and returns ERR_COMMON_PARAM. Input and
// output must be different tensors. Bytes are copied unchanged, so the output
// is meant to carry the input's quantisation. The kernels themselves are in
// qlayout_kernels.h.
#pragma once

#include <vector>

struct _workspace_;
struct _vtensor_;
struct opp_spacedepth;
struct opp_pad;

// The planar depth-to-space and space-to-depth are placeholders: outside the
// set-up pass they log "Please implement function" and return
// ERR_COMMON_PARAM without touching the output.
int common_ops_depth2space_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param);
int common_ops_depth2space_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param);
int common_ops_space2depth_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param);
int common_ops_space2depth_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param);

// The border takes the zero point of the output's pending quantisation (the
// one its result is expressed in), so that it stands for the real value 0.
int common_ops_pad_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          const opp_pad* param);
int common_ops_pad_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          const opp_pad* param);

// Output channel j*group + i takes input channel i*q + j (q = c / group).
int common_ops_shufflechannel_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                     int group);
int common_ops_shufflechannel_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                     int group);

// Output i receives the slab along `axis` (0 n, 1 c, 2 h, 3 w in both
// layouts) that follows the extents of outputs 0 .. i-1.
int common_ops_tensorflow_split_q_nchw(const char* name, _workspace_* ws, _vtensor_* input,
                                       std::vector<_vtensor_*>& outputs, int axis);
int common_ops_tensorflow_split_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input,
                                       std::vector<_vtensor_*>& outputs, int axis);
