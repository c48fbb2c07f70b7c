// Quantised operators that move bytes: softmax (a copy), reshape, channel
// padding, upsampling by an index tensor, and the four entries that hand
// their call to the engine's shared layout operators. A byte-moving output
// whose pending quantisation differs from the input's is requantised, so its
// codes keep their real values; with equal quantisations bytes are copied.
#include <algorithm>
#include <cstring>

#include "op_entry.h"
#include "qlayout_ops.h"
#include "qopt_common.h"
#include "qopt_ops.h"
#include "qrequant.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

// Moves uint8 codes without arithmetic on their values. Reshape, padding and upsampling first ask
// qopt_recode whether input and output quantisations match. If they match the bytes are copied;
// otherwise they are requantised with the returned integers so each code keeps its real value.
// Padding and upsampling first fill the output with the code for real zero in its pending
// quantisation, then write the input's codes over it. Softmax copies codes and quantisation
// unchanged, and pad, split, space-to-depth and depth-to-space forward their arguments to the
// shared common_ops functions.
ZEST_LOG_SOURCE("impl_qopt/qopt_layout");

namespace {

// Refusal text shared by the operators whose quantisations cannot be recoded.
constexpr const char kNoRecoding[] = "no requantisation into the output's quantisation";

// memmove allows the source and destination to overlap, for example when input and output share a
// buffer.
void copy_codes(const uint8_t* src, uint8_t* dst, int n, const qopt_recoding& r) {
  if (r.same) {
    std::memmove(dst, src, n);
  } else {
    requantize_u8(src, dst, n, r.p.mult, r.p.offset, r.p.shift);
  }
}

// The code of real zero in the output's pending quantisation, with its zero point clamped into
// 0..255.
uint8_t zero_code(const _vtensor_* out) { return qopt_clamp_u8(out->next_zero_point); }

}  // namespace

// The engine's softmax consumers normalise scores themselves (the GPU
// backend's softmax is the same identity), so this one copies the input and
// its quantisation.
int qopt_ops_softmax_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  // The output may be smaller than the input; only its own count of bytes is copied.
  if (!op_pair_usable(zest_log_source, name, input, output) || output->count() > input->count()) {
    return qopt_refuse(zest_log_source, name, "the output holds more elements than the input");
  }
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (!op_u8_buffers(zest_log_source, name, input, output, LAYOUT_NHWC, &in, &out)) return ERR_QOPT_PARAM;
  std::memcpy(out, in, output->count());
  // The output takes the input's range, scale and zero point as pending, so the copied codes mean
  // the same values.
  output->set_next_quant(input->min, input->max, input->scale, input->zero_point);
  output->apply_next_quant();
  return 0;
}

int qopt_ops_reshape_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  // Only the first output->count() input codes are used, in NHWC order.
  if (!op_pair_usable(zest_log_source, name, input, output) || output->count() > input->count()) {
    return qopt_refuse(zest_log_source, name, "the output holds more elements than the input");
  }
  qopt_recoding r;
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  const int32_t err = qopt_recode_buffers(zest_log_source, name, kNoRecoding, input, output, &r, &in, &out);
  if (err != 0) return err;
  copy_codes(in, out, output->count(), r);
  output->apply_next_quant();
  return 0;
}

int qopt_ops_padding_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  // Batch, height and width must match, and the output may only add channels.
  if (!op_pair_usable(zest_log_source, name, input, output) || output->n != input->n ||
      output->h != input->h || output->w != input->w || output->c < input->c) {
    return qopt_refuse(zest_log_source, name, "padding needs the input's pixels and at least its channels");
  }
  qopt_recoding r;
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  const int32_t err = qopt_recode_buffers(zest_log_source, name, kNoRecoding, input, output, &r, &in, &out);
  if (err != 0) return err;
  // The whole output is filled with zero codes, then each pixel's input channels go to the start
  // of its output pixel. For example, 3 input and 5 output channels put input bytes 3p..3p+2 at
  // 5p..5p+2, while 5p+3 and 5p+4 stay the zero code.
  std::memset(out, zero_code(output), output->count());
  const int pixels = input->n * input->h * input->w;
  for (int px = 0; px < pixels; ++px) {
    copy_codes(in + static_cast<std::size_t>(px) * input->c, out + static_cast<std::size_t>(px) * output->c,
               input->c, r);
  }
  output->apply_next_quant();
  return 0;
}

int qopt_ops_upsampling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  // One index is required per input element, and the index tensor may not be the output.
  if (!op_pair_usable(zest_log_source, name, input, output) || !indices || indices == output ||
      output->n != input->n || indices->checked_count() != input->count()) {
    return qopt_refuse(zest_log_source, name,
                       "upsampling needs one index per input element and the input's batch");
  }
  qopt_recoding r;
  // Recoding is settled before any buffer is fetched, so a refusal leaves the output untouched.
  if (!qopt_recode(input, output, &r)) return qopt_refuse(zest_log_source, name, kNoRecoding);
  const float* index = indices->f32_data(LAYOUT_INDEX_NHWC, false);
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (!index || !op_u8_buffers(zest_log_source, name, input, output, LAYOUT_NHWC, &in, &out)) {
    return qopt_refuse(zest_log_source, name, "no data for the input, the indices or the output");
  }
  // Sizes are per image; the index positions are relative to the start of each output image.
  const int per_in = input->count() / input->n;
  const int per_out = output->count() / output->n;
  for (int i = 0; i < input->n; ++i) {
    uint8_t* o = out + static_cast<std::size_t>(i) * per_out;
    std::memset(o, zero_code(output), per_out);
    const uint8_t* x = in + static_cast<std::size_t>(i) * per_in;
    // Each image's indices follow the index tensor's own image size.
    const float* idx = index + static_cast<std::size_t>(i) * per_in;
    for (int j = 0; j < per_in; ++j) {
      const float at = idx[j];
      // Positions outside the output image are not written.
      if (!(at >= 0.0f && at < static_cast<float>(per_out))) continue;
      uint8_t v = x[j];
      // Requantises the single code in place when the quantisations differ.
      if (!r.same) requantize_u8(&v, &v, 1, r.p.mult, r.p.offset, r.p.shift);
      // The float index is truncated, and a later element with the same position overwrites an
      // earlier one. For example, with 16 codes per output image, an index of 5.0 writes o[5].
      o[static_cast<int>(at)] = v;
    }
  }
  output->apply_next_quant();
  return 0;
}

// These four entries pass their arguments unchanged to the engine's common layout operators, which
// do the checks and the work.
int qopt_ops_pad_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                      const opp_pad* param) {
  return common_ops_pad_q_nhwc(name, ws, input, output, param);
}

int qopt_ops_tensorflow_split_nhwc(const char* name, _workspace_* ws, _vtensor_* input, qopt_tensors& outputs,
                                   int axis) {
  return common_ops_tensorflow_split_q_nhwc(name, ws, input, outputs, axis);
}

int qopt_ops_space2depth_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param) {
  return common_ops_space2depth_q_nhwc(name, ws, input, output, param);
}

int qopt_ops_depth2space_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                              const opp_spacedepth* param) {
  return common_ops_depth2space_q_nhwc(name, ws, input, output, param);
}
