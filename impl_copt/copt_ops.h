// Operator entries of the float backend: "copt" (planar NCHW, id 27) and
// "COPT" (interleaved NHWC, id 28), grouped by the file that defines them:
// _nchw entries serve "copt", _nhwc ones "COPT". Each has its front end's
// parameter list.
#pragma once

#include <vector>

#include "opp_params.h"

// Declared only, since every entry takes these as pointers.
struct _vtensor_;
struct _workspace_;

// Expands to an entry with one input and one output: COPT_UNARY(copt_ops_relu_nchw); declares int
// copt_ops_relu_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);.
#define COPT_UNARY(fn) int fn(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output)
// As COPT_UNARY with two more tensors, t1 and t2, after the output.
#define COPT_TERNARY(fn) \
  int fn(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* t1, _vtensor_* t2)
// Takes any number of inputs as a vector, by non-const reference, and a single output.
#define COPT_MULTI(fn) \
  int fn(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output)

// ---- copt_data.cpp --------------------------------------------------------------------------

int copt_ops_data_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale);
// The mean tensor and the scale follow the output, as in the NCHW entry above.
int copt_ops_data_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale);

// ---- copt_conv_nchw.cpp ---------------------------------------------------------------------

int copt_ops_conv_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param);

// ---- copt_conv_nhwc.cpp ---------------------------------------------------------------------

int copt_ops_conv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param);

// ---- copt_scale.cpp -------------------------------------------------------------------------

COPT_TERNARY(copt_ops_batchnorm_nchw);
// The ternary entries, here and for innerproduct below, take their two extra tensors as t1 and t2
// after the output.
COPT_TERNARY(copt_ops_batchnorm_nhwc);
COPT_TERNARY(copt_ops_scale_nchw);
COPT_TERNARY(copt_ops_scale_nhwc);

// ---- copt_relu.cpp --------------------------------------------------------------------------

COPT_UNARY(copt_ops_relu_nchw);
// Runs the same activation code as copt_ops_relu_tensor, with the NHWC layout and the keep flag
// set.
COPT_UNARY(copt_ops_relu_nhwc);
// max is the upper clip; the shared relu kernel treats a negative value as no upper clip at all.
int copt_ops_reluma_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float max);
// The layout code and keep flag are the output's; inputs are converted to the layout.
int copt_ops_relu_tensor(_workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool keep);
// Besides clipping, it marks an in-place output whose fuse_state is 2, so the clip is folded into
// the convolution's store and no pass of its own runs.
int copt_ops_reluma_tensor(_workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool keep, float max);

// ---- copt_pooling.cpp -----------------------------------------------------------------------

int copt_ops_maxpooling_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param);
// idx may be null; with an index tensor the entry also records, for each output, the position
// where its maximum was found.
int copt_ops_maxpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param);
// Average pooling takes no index tensor, so its entries have one tensor fewer than the max ones.
int copt_ops_avgpooling_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param);
int copt_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param);

// ---- copt_esum.cpp --------------------------------------------------------------------------

COPT_MULTI(copt_ops_esum_nchw);
COPT_MULTI(copt_ops_esum_nhwc);
// The layout code and keep flag are the output's; inputs are converted to the layout.
int copt_ops_esum_tensor(_workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out, int layout,
                         bool keep);

// ---- copt_interp.cpp ------------------------------------------------------------------------

int copt_ops_interp_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_interp* param);
int copt_ops_interp_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_interp* param);

// ---- copt_softmax.cpp -----------------------------------------------------------------------

COPT_UNARY(copt_ops_softmax_nchw);
COPT_UNARY(copt_ops_softmax_nhwc);

// ---- copt_layout.cpp ------------------------------------------------------------------------

COPT_MULTI(copt_ops_concat_nchw);
COPT_MULTI(copt_ops_concat_nhwc);
COPT_UNARY(copt_ops_reshape_nchw);
COPT_UNARY(copt_ops_reshape_nhwc);
// The split has one input and a vector of outputs, the reverse of the COPT_MULTI shape, plus an
// int axis.
int copt_ops_tensorflow_split_nchw(const char* name, _workspace_* ws, _vtensor_* input,
                                   std::vector<_vtensor_*>& outputs, int axis);
int copt_ops_tensorflow_split_nhwc(const char* name, _workspace_* ws, _vtensor_* input,
                                   std::vector<_vtensor_*>& outputs, int axis);
// pad takes a parameter record, while padding below takes none.
int copt_ops_pad_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param);
int copt_ops_pad_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param);
// Only an NCHW form is declared for padding and for upsampling.
COPT_UNARY(copt_ops_padding_nchw);
int copt_ops_upsampling_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices);

// ---- copt_activation.cpp --------------------------------------------------------------------

int copt_ops_prelu_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope);
int copt_ops_prelu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope);
int copt_ops_power_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param);
int copt_ops_power_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param);
int copt_ops_nolinear_map_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table);
int copt_ops_nolinear_map_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table);

// ---- copt_innerproduct.cpp ------------------------------------------------------------------

COPT_TERNARY(copt_ops_innerproduct_nchw);
COPT_TERNARY(copt_ops_innerproduct_nhwc);

// ---- copt_shuffle.cpp -----------------------------------------------------------------------

int copt_ops_shufflechannel_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 int group);
int copt_ops_shufflechannel_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 int group);

// ---- copt_mul.cpp ---------------------------------------------------------------------------

COPT_MULTI(copt_ops_emul_nhwc);
// Multiplies inputs 0 and 1 with broadcasting along dims of size 1; two inputs with equal dims are
// passed on to copt_ops_emul_nhwc.
COPT_MULTI(copt_ops_mul_nhwc);

// ---- copt_depth2space.cpp -------------------------------------------------------------------

int copt_ops_depth2space_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);

// ---- copt_space2depth.cpp -------------------------------------------------------------------

int copt_ops_space2depth_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);

#undef COPT_UNARY
#undef COPT_TERNARY
#undef COPT_MULTI
