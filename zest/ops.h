// Operator front end: one ops_<op> entry per operator, dispatching each layer
// to the implementation registered for its chosen id.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "op_traits.h"
#include "opp_params.h"
#include "workspace.h"

// Incomplete here: every front end takes tensors by pointer, which is all an incomplete type
// allows, and reading a tensor's fields needs its full definition.
struct _vtensor_;

// Front ends: 0, or a negative engine error code (the layer's own or the
// workspace's earlier one).
int ops_data(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* mean,
             float scale);
// Convolution and ops_deconv share opp_conv, read through a const pointer.
int ops_conv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
             _vtensor_* bias, const opp_conv* param);
// t1 and t2 are plain tensors; this declaration fixes no role for them beyond what the registered
// implementation does with them.
int ops_batchnorm(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* t1,
                  _vtensor_* t2);
int ops_scale(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* scale,
              _vtensor_* bias);
int ops_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
// Takes an indices tensor besides the output, as ops_upsampling does.
int ops_maxpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* indices,
                   const opp_pooling* param);
// Multi-input front ends (esum, concat, emul, mul) take the input list by non-const reference, so
// the signature lets the callee alter the vector itself.
int ops_esum(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);
int ops_interp(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
               const opp_interp* param);
int ops_softmax(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int ops_concat(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);
int ops_prelu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* slope);
int ops_power(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, const opp_power* param);
int ops_padding(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int ops_deconv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
               _vtensor_* bias, const opp_conv* param);
int ops_upsampling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                   _vtensor_* indices);
int ops_avgpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                   const opp_pooling* param);
// slope is a single float here, whereas ops_prelu takes a slope tensor.
int ops_leaky_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float slope);
// stride and direction go through as plain ints, with no parameter struct.
int ops_reorg(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, int stride,
              int direction);
int ops_innerproduct(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                     _vtensor_* weight, _vtensor_* bias);
// The mapping is chosen by the string map_name, with table passed as an accompanying tensor.
int ops_nolinear_map(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                     const char* map_name, _vtensor_* table);
int ops_emul(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);
int ops_reshape(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output);
int ops_mul(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output);
// Multi-output front ends (rcnn_proposal, mask_postprocessor, tensorflow_split) fill a vector of
// output tensors that the caller owns and passes by reference.
int ops_rcnn_proposal(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                      std::vector<_vtensor_*>& outputs, const opp_rcnn_proposal* param);
int ops_mask_postprocessor(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                           std::vector<_vtensor_*>& outputs, const opp_mask_postprocesser* param);
int ops_reluma(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float max_value);
// Depth-to-space and ops_space2depth share opp_spacedepth.
int ops_depth2space(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                    const opp_spacedepth* param);
int ops_tensorflow_split(const char* name, _workspace_* ws, _vtensor_* input,
                         std::vector<_vtensor_*>& outputs, int axis);
// Unlike ops_padding, which takes no parameters, ops_pad reads its pad amounts from opp_pad.
int ops_pad(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, const opp_pad* param);
// group is a plain int; the shared uint8 implementations reject any value that does not divide the
// channel count.
int ops_shufflechannel(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, int group);
int ops_space2depth(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                    const opp_spacedepth* param);

// Process-wide front-end time per slot, microseconds.
constexpr int32_t ops_time_slots = 32;
// One label per slot, indexed like ops_time_slot, with the length fixed at ops_time_slots.
extern const char* const ops_time_labels[ops_time_slots];
// Used together with ops_time_slot and ops_time_labels when walking the per-slot totals.
int ops_time_slot_count();
// Slot i's total; 0 outside 0..31.
float ops_time_slot(int i);

// Wall time of one dispatch.
struct op_call_timer {
  // start_us and end_us are the microsecond values whose difference ops_elapsed_us returns.
  double start_us;
  double end_us;
  // Nonzero once the end is recorded; while zero, each ops_elapsed_us call samples a fresh end, so
  // repeated reads keep growing.
  int stopped;
  // Readings of struct timeval from sys/time.h (seconds plus microseconds), kept beside the
  // doubles.
  struct timeval start_tv;
  struct timeval end_tv;
};
// Zeroes the timer and takes its start.
void op_call_timer_start(op_call_timer* timer);
// Records the end and marks the timer stopped, so later ops_elapsed_us calls report a fixed value.
void op_call_timer_stop(op_call_timer* timer);
// end - start in microseconds; takes the end now when not stopped.
double ops_elapsed_us(op_call_timer* timer);

// The id a layer runs with: its layer_impl entry, else default_impl.
int32_t ops_spec_of(const _workspace_* ws, const char* name);
// Entry `id` of table `table`, or NULL (nothing is inserted).
OPS_ANY_FUNC ops_find_impl(const _workspace_* ws, int32_t table, int32_t id);
