// The operator entries of the gemmlowp backend: "lowp" (NCHW, layout 1) and
// "LOWP" (NHWC, layout 2). Each has its table's operator type (op_traits.h).
//
// Convention: every entry counts the call in call_index and returns 0 at once
// in the set-up pass (the convolutions first bring their weights into the
// layout they compute with); otherwise it computes, makes the output's
// pending quantisation current and returns 0. Bad shapes, operand counts or
// quantisation give ERR_LOWP_PARAM (or -1 for a missing GEMM context) after
// an ERROR line, with the output untouched. An unsupported convolution
// grouping gives -1 without a line, its output's quantisation made current.
#pragma once

#include <vector>

#include "lowp_detect.h"
#include "lowp_interp.h"

// Only pointers to these types appear here, so declarations suffice; the entries' own files
// include the full definitions.
struct _vtensor_;
struct _workspace_;
struct opp_conv;
struct opp_pooling;
struct opp_power;
struct opp_pad;
struct opp_spacedepth;
struct opp_rcnn_proposal;
struct opp_mask_postprocesser;

using lowp_tensors = std::vector<_vtensor_*>;

// ---- lowp_data.cpp --------------------------------------------------------------------------

int lowp_ops_data(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* mean,
                  float scale);
// Each _nhwc entry takes the same operands as the one above it. The mul and pooling pairs run one
// shared body with LAYOUT_NCHW or LAYOUT_NHWC, so those pairs differ only in the layout their data
// is fetched and written in.
int lowp_ops_data_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale);

// ---- lowp_conv.cpp --------------------------------------------------------------------------

int lowp_ops_conv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
                  _vtensor_* bias, const opp_conv* param);
int lowp_ops_conv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param);

// ---- lowp_deconv.cpp ------------------------------------------------------------------------

int lowp_ops_deconv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
                    _vtensor_* bias, const opp_conv* param);
int lowp_ops_deconv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         _vtensor_* weight, _vtensor_* bias, const opp_conv* param);

// ---- lowp_innerproduct.cpp ------------------------------------------------------------------

int lowp_ops_innerproduct(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          _vtensor_* weight, _vtensor_* bias);
int lowp_ops_innerproduct_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               _vtensor_* weight, _vtensor_* bias);

// ---- lowp_channel.cpp -----------------------------------------------------------------------

int lowp_ops_batchnorm(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, _vtensor_* variance);
int lowp_ops_batchnorm_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                            _vtensor_* mean, _vtensor_* variance);
// Here the scale and bias are tensors, unlike the single float scale of the data entry.
int lowp_ops_scale(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* scale,
                   _vtensor_* bias);
int lowp_ops_scale_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* scale, _vtensor_* bias);

// ---- lowp_activation.cpp --------------------------------------------------------------------

int lowp_ops_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int lowp_ops_relu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
// leaky_relu has no NHWC twin; neither does reorg below.
int lowp_ops_leaky_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float slope);
int lowp_ops_prelu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* slope);
int lowp_ops_prelu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope);
int lowp_ops_nolinear_map(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          const char* map_name, _vtensor_* table);
int lowp_ops_nolinear_map_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table);

// ---- lowp_forward.cpp -----------------------------------------------------------------------

int lowp_ops_reluma(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float maximum);
int lowp_ops_reluma_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         float maximum);
// Forwarders to the shared uint8 layout operators (qlayout_ops.h).
int lowp_ops_depth2space(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_spacedepth* param);
int lowp_ops_depth2space_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);
int lowp_ops_space2depth(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_spacedepth* param);
int lowp_ops_space2depth_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);
// This is the only entry in this header that takes one input and a vector of outputs.
int lowp_ops_tensorflow_split(const char* name, _workspace_* ws, _vtensor_* input, lowp_tensors& outputs,
                              int axis);
int lowp_ops_tensorflow_split_nhwc(const char* name, _workspace_* ws, _vtensor_* input, lowp_tensors& outputs,
                                   int axis);
int lowp_ops_pad(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                 const opp_pad* param);
int lowp_ops_pad_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param);
int lowp_ops_shufflechannel(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                            int group);
int lowp_ops_shufflechannel_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 int group);

// ---- lowp_power.cpp -------------------------------------------------------------------------

int lowp_ops_power(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                   const opp_power* param);
int lowp_ops_power_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param);

// ---- lowp_esum.cpp --------------------------------------------------------------------------

// The vector type is spelt out, not aliased: these entries' log lines carry
// their signatures.
int lowp_ops_esum(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);
int lowp_ops_esum_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);

// ---- lowp_emul.cpp --------------------------------------------------------------------------

int lowp_ops_emul(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);
// lowp_ops_mul forwards inputs of equal dimensions to these two, which then count the call a
// second time.
int lowp_ops_emul_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);

// ---- lowp_mul.cpp ---------------------------------------------------------------------------

int lowp_ops_mul(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output);
// Takes two inputs whose every axis is at least 1 and at most the output's. A shorter axis repeats
// because its coordinate is clamped to its last index. The product is requantised into the
// output's pending quantisation.
int lowp_ops_mul_nhwc(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output);

// ---- lowp_concat.cpp ------------------------------------------------------------------------

int lowp_ops_concat(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output);
int lowp_ops_concat_nhwc(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output);

// ---- lowp_pooling.cpp -----------------------------------------------------------------------

int lowp_ops_maxpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* indices, const opp_pooling* param);
// An indices tensor with no values means no index output. Otherwise it must be a separate tensor
// with one float per output: the maximum's offset in its input plane for NCHW, or that offset
// times the channels plus the channel for NHWC. Ties keep the first maximum in row-major order.
int lowp_ops_maxpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param);
int lowp_ops_avgpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_pooling* param);
// Divides each window by its padded area. A copy of the record first raises the bottom and right
// pads to at least the top and left ones.
int lowp_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param);

// ---- lowp_copy.cpp --------------------------------------------------------------------------

int lowp_ops_softmax(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int lowp_ops_softmax_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
// padding takes no parameter record, unlike pad above, which takes an opp_pad.
int lowp_ops_padding(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int lowp_ops_padding_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int lowp_ops_upsampling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* indices);
int lowp_ops_upsampling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices);
// reorg takes a stride and a direction and exists only in this NCHW form.
int lowp_ops_reorg(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, int stride,
                   int direction);
int lowp_ops_reshape(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int lowp_ops_reshape_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
