// The "QOPT" backend's operator entries: uint8 NHWC tensors (layout 2) with
// one scale and one zero point each. Every entry has its table's operator
// type (op_traits.h).
//
// Convention: an entry counts the call in call_index and returns 0 at once in
// the set-up pass (the convolution first brings its weights and bias into the
// storage it computes with and checks the layer); otherwise it reads its
// inputs in their current quantisation, writes the output in its pending
// one, makes that current and returns 0. Bad shapes, operand counts or
// quantisation give ERR_QOPT_PARAM after an ERROR line with the output
// untouched; scratch that cannot be had gives ERR_QOPT_MALLOC.
#pragma once

#include <vector>

struct _vtensor_;
struct _workspace_;
struct opp_conv;
struct opp_pooling;
struct opp_power;
struct opp_pad;
struct opp_spacedepth;
struct opp_rcnn_proposal;
struct opp_mask_postprocesser;

using qopt_tensors = std::vector<_vtensor_*>;

// ---- qopt_conv.cpp: the convolution entry, which picks one of the variants below --

int qopt_ops_conv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param);

// The variants: each checks the layer as the entry does and refuses shapes
// it does not serve, so each can also be called directly.
#define QOPT_CONV_VARIANT(fn)                                                                       \
  int fn(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight, \
         _vtensor_* bias, const opp_conv* param)

// ---- qopt_conv_common.cpp ----------------------------------------------------

QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_common);

// ---- qopt_conv_1x1.cpp -------------------------------------------------------

QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_1x1);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_1x1_s1x1_packed_n4);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_1x1_s1x1_common);

// ---- qopt_depthwise_conv.cpp -------------------------------------------------

QOPT_CONV_VARIANT(qopt_ops_depthwiseconv_nhwc);
QOPT_CONV_VARIANT(qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8);
QOPT_CONV_VARIANT(qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8);
QOPT_CONV_VARIANT(qopt_ops_depthwiseconv_nhwc_common);

// ---- qopt_conv_packed.cpp ----------------------------------------------------

QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_packed_n8_c4_h1_w1);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_packed_n8_c4);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_packed_n4_c4_w4);
QOPT_CONV_VARIANT(qopt_ops_conv_nhwc_packed_c4);

// ---- qopt_directconv.cpp -----------------------------------------------------

QOPT_CONV_VARIANT(qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3);
QOPT_CONV_VARIANT(qopt_ops_directconv_nhwc_3x3_s2x2_ch3);
QOPT_CONV_VARIANT(qopt_ops_directconv_nhwc_5x5_s2x2_ch3);
#undef QOPT_CONV_VARIANT

// ---- qopt_innerproduct.cpp ---------------------------------------------------

int qopt_ops_innerproduct_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               _vtensor_* weight, _vtensor_* bias);

// ---- qopt_esum.cpp -----------------------------------------------------------

int qopt_ops_esum_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output);
// The two-input sum, split over the QOPT pool; reached from qopt_ops_esum_nhwc.
int qopt_ops_esum_2_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output);

// ---- qopt_emul.cpp -----------------------------------------------------------

int qopt_ops_emul_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output);
// The same product on NCHW data; registered nowhere.
int qopt_ops_emul(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output);

// ---- qopt_mul.cpp ------------------------------------------------------------

int qopt_ops_mul_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output);

// ---- qopt_relu.cpp -----------------------------------------------------------

int qopt_ops_relu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int qopt_ops_reluma_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         float maximum);

// ---- qopt_activation.cpp -----------------------------------------------------

int qopt_ops_prelu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope);
int qopt_ops_power_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param);
int qopt_ops_nolinear_map_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table);
int qopt_ops_scale_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* scale, _vtensor_* bias);

// ---- qopt_layout.cpp ---------------------------------------------------------

int qopt_ops_softmax_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int qopt_ops_reshape_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int qopt_ops_padding_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int qopt_ops_upsampling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices);
int qopt_ops_pad_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param);
int qopt_ops_tensorflow_split_nhwc(const char* name, _workspace_* ws, _vtensor_* input, qopt_tensors& outputs,
                                   int axis);
int qopt_ops_space2depth_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);
int qopt_ops_depth2space_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param);

// ---- qopt_pooling.cpp --------------------------------------------------------

int qopt_ops_maxpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param);
int qopt_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param);

// ---- qopt_normalize.cpp ------------------------------------------------------

int qopt_ops_batchnorm_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                            _vtensor_* mean, _vtensor_* variance);
int qopt_ops_data_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale);

// ---- qopt_concat.cpp ---------------------------------------------------------

int qopt_ops_concat_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output);

// ---- Detection (float), in the gemmlowp backend ---------------------------------
// The computation shared with it (lowp_rcnn_proposal.cpp, lowp_mask_postprocesser.cpp).

int qopt_ops_rcnn_proposal_nhwc_f32(const char* name, _workspace_* ws, qopt_tensors& inputs,
                                    qopt_tensors& outputs, const opp_rcnn_proposal* param);
int qopt_ops_mask_postprocesser_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs,
                                     qopt_tensors& outputs, const opp_mask_postprocesser* param);
