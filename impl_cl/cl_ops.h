// The operators of implementation id 18 ("cl_image16"): each entry
// cl_ops_<op>_gpu_fp16, the init function that creates and binds its kernel
// and records the launch, and the enqueue function ly_<op>.
#pragma once

#include <CL/cl.h>

#include <vector>

#include "opp_params.h"

// Declares the GPU operators of implementation id 18 as three functions each. The entry takes the
// workspace, the tensors and a parameter record. The init function makes the layer's kernel, binds
// its arguments and records its launch under the layer name. The enqueue function takes only the
// layer name and the manager. The maxpooling and pad entries call their init function in the
// recording pass of set-up mode and their enqueue function in per-op mode, so recording must come
// before any enqueue. The manager, tensor and workspace types are only declared here, since the
// header uses them through pointers.
class nnnOCLMgr_t;
struct _vtensor_;
struct _workspace_;

// ---- cl_data.cpp ----------------------------------------------------------------------------

int cl_ops_data_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
                         float norm);
// Takes a row step widStep besides width and height, plus a mean memory object and a float norm.
int ly_data_init(const char* name, nnnOCLMgr_t* mgr, cl_mem input, int inputWidth, int inputHeight,
                 int widStep, cl_mem mean, cl_mem output, float norm, int channels);
int ly_data_const_mean(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_conv.cpp ----------------------------------------------------------------------------

int cl_ops_conv_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                         _vtensor_* bias, const opp_conv* p);
// Declared with convolution in cl_conv.cpp, but takes no parameter record.
int cl_ops_innerproduct_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                 _vtensor_* weight, _vtensor_* bias);
// Needs both the workspace and the manager, while the init functions take only the manager.
void cl_conv_weights_to_image(_workspace_* ws, nnnOCLMgr_t* mgr, _vtensor_* weight, _vtensor_* bias,
                              bool depthwise);
// Takes whole tensors and the conv record rather than images, as the scale and batch-norm init
// functions do.
int init_conv_kernel(const char* name, nnnOCLMgr_t* mgr, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                     _vtensor_* bias, const opp_conv* p);
int ly_conv_nhwc_float(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_relu.cpp ----------------------------------------------------------------------------

int cl_ops_relu_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out);
// The clipped variant takes its bound as max; init_relu_kernel takes a float maxvalue.
int cl_ops_reluma_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, float max);
int init_relu_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int count, int w, int c,
                     int h, float maxvalue);
int ly_relu_float(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_prelu.cpp ---------------------------------------------------------------------------

int cl_ops_prelu_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* slope);
// The same parameters as init_relu_kernel without maxvalue, plus the slope memory object.
int init_prelu_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, cl_mem slope, int count,
                      int w, int c, int h);
int ly_prelu_float(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_scale.cpp ---------------------------------------------------------------------------

int cl_ops_scale_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                          _vtensor_* bias);
int init_scale_bias_float(const char* name, nnnOCLMgr_t* mgr, _vtensor_* in, _vtensor_* out,
                          _vtensor_* weight, _vtensor_* bias);
int ly_scale_bias(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_esum.cpp ----------------------------------------------------------------------------

int cl_ops_esum_gpu_fp16(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out);
// Takes four input images a to d, a short nInputs, two coefficients, and a second output
// output_relu with relu_type and relu_maxvalue.
int init_eltwise_sum(const char* name, nnnOCLMgr_t* mgr, float coeff0, float coeff1, cl_mem a, cl_mem b,
                     cl_mem c, cl_mem d, cl_mem output, cl_mem output_relu, int h, int w, int ch,
                     short nInputs, short relu_type, float relu_maxvalue);
int ly_eltwise_sum_float_image(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_concat.cpp --------------------------------------------------------------------------

int cl_ops_concat_gpu_fp16(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                           _vtensor_* out);
// Takes four input images i0 to i3 and a short ch, besides the output's c_out.
int init_concat(const char* name, nnnOCLMgr_t* mgr, cl_mem i0, cl_mem i1, cl_mem i2, cl_mem i3, cl_mem output,
                int h, int w, int c_out, short ch);
int ly_concat_channels_image(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_batchnorm.cpp -----------------------------------------------------------------------

int cl_ops_batchnorm_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                              _vtensor_* mean, _vtensor_* variance);
int init_batch_norm_float(const char* name, nnnOCLMgr_t* mgr, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
                          _vtensor_* variance);
int ly_batch_norm(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_interp.cpp --------------------------------------------------------------------------

int cl_ops_interp_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                           const opp_interp* p);
// The interp section's init function, under the plain name ly_init; it takes both sizes and the
// floats rwidth, rheight and s.
int ly_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int out_w, int out_h, int out_c,
            float rwidth, float rheight, int in_w, int in_h, float s);
int ly_interp(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_maxpooling.cpp ----------------------------------------------------------------------

int cl_ops_maxpooling_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                               _vtensor_* indices, const opp_pooling* p);
// Ignores in_c and every unusedN parameter. It returns ERR_CL_KERNEL when out_c is 0 (after
// recording a one-block launch anyway) and when creation or binding fails.
int ly_pooling_max_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in, int in_w, int in_h, int in_c,
                        cl_mem out, cl_mem unused0, int kernel_w, int kernel_h, int stride_w, int stride_h,
                        int pad_w, int pad_h, cl_mem unused1, int unused2, int unused3, int out_c, int out_h,
                        int out_w);
// Returns 0, or ERR_CL_KERNEL when the enqueue fails or the record holds no kernel; a layer never
// recorded gives 0.
int ly_pooling_max_float(const char* name, nnnOCLMgr_t* mgr);
// Any ln other than 1 gives ERR_CL_UNSUPPORTED before the queue is touched.
int ly_pooling_max_float_ln(const char* name, nnnOCLMgr_t* mgr, int ln);

// ---- cl_avgpooling.cpp ----------------------------------------------------------------------

int cl_ops_avgpooling_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                               const opp_pooling* p);
// The same parameters as ly_pooling_max_init, except that it takes no output height or width.
int ly_pooling_avg_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in, int in_w, int in_h, int in_c,
                        cl_mem out, cl_mem unused0, int kernel_w, int kernel_h, int stride_w, int stride_h,
                        int pad_w, int pad_h, cl_mem unused1, int unused2, int unused3, int out_c);
int ly_pooling_avg_float(const char* name, nnnOCLMgr_t* mgr);
int ly_pooling_avg_float_ln(const char* name, nnnOCLMgr_t* mgr, int ln);

// ---- cl_softmax.cpp -------------------------------------------------------------------------

int cl_ops_softmax_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out);
int init_softmax_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int w, int h, int c);
int ly_softmax(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_mask.cpp ----------------------------------------------------------------------------

int cl_ops_mask_gpu_fp16(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                         std::vector<_vtensor_*>& outputs, const opp_mask_postprocesser* p);
// Takes the output width and height and the input channel count.
int init_mask_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int ow, int oh, int in_c);
int ly_mask(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_pad.cpp -----------------------------------------------------------------------------

int cl_ops_pad_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pad* p);
// Ignores in_w and unused. It binds the two images, then the c, h and w pads of p, then in_c, over
// a launch of (cl_c4(in_c), out_w, out_h).
int init_pad_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int out_h, int out_w, int in_c,
                    int in_w, int unused, const opp_pad* p);
// Returns 0 on success, or ERR_CL_KERNEL after an ERROR line when the enqueue fails.
int ly_pad_float(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_shuffle.cpp -------------------------------------------------------------------------

int cl_ops_shufflechannel_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                   int group);
int init_shuffle_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int count, int w, int c,
                        int h, int group);
int ly_shuffle_float(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_space2depth.cpp ---------------------------------------------------------------------

int cl_ops_space2depth_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                const opp_spacedepth* p);
// Besides the output's width, height and channels, in_w is the only input dimension it takes.
int ly_space2depth_init(const char* name, nnnOCLMgr_t* mgr, cl_mem in_f32, cl_mem out, int b, int in_w,
                        int out_w, int out_h, int out_c, int unused);
int ly_space2depth_float(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_split.cpp ---------------------------------------------------------------------------

int cl_ops_tf_split_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in,
                             std::vector<_vtensor_*>& outputs, int axis);
// Takes four output images out1 to out4 with channel counts c1 to c4, the input channels as a
// short, and n.
int init_split(const char* name, nnnOCLMgr_t* mgr, cl_mem out1, cl_mem out2, cl_mem out3, cl_mem out4,
               cl_mem in, int in_h, int in_w, short in_c, int c1, int c2, int c3, int c4, int n);
int ly_split(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_depth2space.cpp ---------------------------------------------------------------------

int cl_ops_depth2space_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                const opp_spacedepth* p);
// block and kind follow the input's three dimensions and the output width.
int init_depth2space_kernel(const char* name, nnnOCLMgr_t* mgr, cl_mem in, cl_mem out, int in_h, int in_w,
                            int in_c, int out_w, int block, int kind);
int ly_depth2space_float(const char* name, nnnOCLMgr_t* mgr);

// ---- cl_init.cpp ----------------------------------------------------------------------------

// True when the manager's device may run this backend: a supported GPU, or
// any device under the development device policy.
bool cl_device_usable(const nnnOCLMgr_t* mgr);
