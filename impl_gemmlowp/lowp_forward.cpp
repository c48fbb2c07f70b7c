// Entries that hand their call on unchanged: reluma to relu (the clip maximum
// is not applied on this backend) and the byte-moving layout operators to the
// engine's shared ones.
#include "lowp_ops.h"
#include "qlayout_ops.h"

// The result and return code are those of lowp_ops_relu on the same tensors and name; maximum is
// read by nothing here.
int lowp_ops_reluma(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float maximum) {
  (void)maximum;
  return lowp_ops_relu(name, ws, input, output);
}
// Same forwarding for the NHWC entry, to lowp_ops_relu_nhwc, with maximum again unread.
int lowp_ops_reluma_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         float maximum) {
  (void)maximum;
  return lowp_ops_relu_nhwc(name, ws, input, output);
}

// Each entry from here down passes every argument to the shared quantised routine of its layout.
// param is passed on as the same pointer, and this backend reads none of its fields.
int lowp_ops_depth2space(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_spacedepth* param) {
  return common_ops_depth2space_q_nchw(name, ws, input, output, param);
}
int lowp_ops_depth2space_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param) {
  return common_ops_depth2space_q_nhwc(name, ws, input, output, param);
}
int lowp_ops_space2depth(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_spacedepth* param) {
  return common_ops_space2depth_q_nchw(name, ws, input, output, param);
}
int lowp_ops_space2depth_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param) {
  return common_ops_space2depth_q_nhwc(name, ws, input, output, param);
}
// outputs is the caller's list, passed by reference, so the shared routine works on those tensors
// directly. axis is passed unchanged.
int lowp_ops_tensorflow_split(const char* name, _workspace_* ws, _vtensor_* input, lowp_tensors& outputs,
                              int axis) {
  return common_ops_tensorflow_split_q_nchw(name, ws, input, outputs, axis);
}
int lowp_ops_tensorflow_split_nhwc(const char* name, _workspace_* ws, _vtensor_* input, lowp_tensors& outputs,
                                   int axis) {
  return common_ops_tensorflow_split_q_nhwc(name, ws, input, outputs, axis);
}
// Pad amounts and mode stay inside param; nothing is checked here.
int lowp_ops_pad(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                 const opp_pad* param) {
  return common_ops_pad_q_nchw(name, ws, input, output, param);
}
int lowp_ops_pad_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param) {
  return common_ops_pad_q_nhwc(name, ws, input, output, param);
}
// group goes through as given, so any division of channels into groups is left to the shared
// routine.
int lowp_ops_shufflechannel(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                            int group) {
  return common_ops_shufflechannel_q_nchw(name, ws, input, output, group);
}
int lowp_ops_shufflechannel_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                 int group) {
  return common_ops_shufflechannel_q_nhwc(name, ws, input, output, group);
}
