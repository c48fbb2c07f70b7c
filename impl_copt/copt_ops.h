// Operator entries of the float backend: "copt" (planar NCHW, id 27) and
// "COPT" (interleaved NHWC, id 28). Each has its front end's parameter list.
#pragma once

#include <vector>

#include "opp_params.h"

struct _vtensor_;
struct _workspace_;

#define COPT_UNARY(fn) int fn(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output)
#define COPT_TERNARY(fn) \
  int fn(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* t1, _vtensor_* t2)
#define COPT_MULTI(fn) \
  int fn(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output)

// ---- Both layouts --------------------------------------------------------------
int copt_ops_data_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale);
int copt_ops_data_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale);
int copt_ops_conv_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param);
int copt_ops_conv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param);
COPT_TERNARY(copt_ops_batchnorm_nchw);
COPT_TERNARY(copt_ops_batchnorm_nhwc);
COPT_TERNARY(copt_ops_scale_nchw);
COPT_TERNARY(copt_ops_scale_nhwc);
COPT_UNARY(copt_ops_relu_nchw);
COPT_UNARY(copt_ops_relu_nhwc);
int copt_ops_maxpooling_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param);
int copt_ops_maxpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param);
COPT_MULTI(copt_ops_esum_nchw);
COPT_MULTI(copt_ops_esum_nhwc);
int copt_ops_interp_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_interp* param);
int copt_ops_interp_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_interp* param);
COPT_UNARY(copt_ops_softmax_nchw);
COPT_UNARY(copt_ops_softmax_nhwc);
COPT_MULTI(copt_ops_concat_nchw);
COPT_MULTI(copt_ops_concat_nhwc);
int copt_ops_prelu_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope);
int copt_ops_prelu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope);
int copt_ops_power_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param);
int copt_ops_power_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param);
int copt_ops_avgpooling_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param);
int copt_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param);
COPT_TERNARY(copt_ops_innerproduct_nchw);
COPT_TERNARY(copt_ops_innerproduct_nhwc);
int copt_ops_nolinear_map_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table);
int copt_ops_nolinear_map_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table);
COPT_UNARY(copt_ops_reshape_nchw);
COPT_UNARY(copt_ops_reshape_nhwc);
int copt_ops_tensorflow_split_nchw(const char* name, _workspace_* ws, _vtensor_* input,
                                   std::vector<_vtensor_*>& outputs, int axis);
int copt_ops_tensorflow_split_nhwc(const char* name, _workspace_* ws, _vtensor_* input,
                                   std::vector<_vtensor_*>& outputs, int axis);
int copt_ops_pad_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param);
int copt_ops_pad_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param);
int copt_ops_shufflechannel_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 int group);
int copt_ops_shufflechannel_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 int group);

// ---- "copt" only ----------------------------------------------------------------
COPT_UNARY(copt_ops_padding_nchw);
int copt_ops_upsampling_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices);

// ---- "COPT" only ----------------------------------------------------------------
COPT_MULTI(copt_ops_emul_nhwc);
COPT_MULTI(copt_ops_mul_nhwc);
int copt_ops_reluma_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float max);
int copt_ops_depth2space_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);
int copt_ops_space2depth_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);

// ---- Shared bodies of the entries above ------------------------------------------
// The layout code and keep flag are the output's; inputs are converted to the layout.
int copt_ops_relu_tensor(_workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool keep);
int copt_ops_reluma_tensor(_workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool keep, float max);
int copt_ops_esum_tensor(_workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out, int layout,
                         bool keep);

#undef COPT_UNARY
#undef COPT_TERNARY
#undef COPT_MULTI
