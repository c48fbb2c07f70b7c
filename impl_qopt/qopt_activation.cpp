// Element-wise quantised operators with per-call or per-channel integer
// parameters: prelu (split over the QOPT pool), power, the 256-entry lookup
// and the per-channel scale.
#include <algorithm>
#include <cmath>

#include "op_entry.h"
#include "opp_params.h"
#include "qopt_common.h"
#include "qopt_eltwise.h"
#include "qopt_ops.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_activation");

namespace {

// Input and output hold the same number of elements and the input's zero
// point is a code.
bool same_count(const _vtensor_* in, const _vtensor_* out) {
  // The null checks come first so count() is never called on a missing tensor; the zero point
  // range matters because prelu narrows it to uint8.
  return in && out && op_has_shape(in) && op_has_shape(out) && in->count() == out->count() &&
         in->zero_point >= 0 && in->zero_point <= 255;
}

// One pixel range of a prelu; all tasks share the parameter arrays, which live in workspace
// scratch for the whole call.
class qopt_ops_prelu_nhwc_task : public cpu_task {
 public:
  qopt_ops_prelu_nhwc_task(const uint8_t* in, uint8_t* out, const qopt_prelu_params* p, int begin, int end)
      : in_(in), out_(out), p_(p), begin_(begin), end_(end) {}
  void Run() override { qopt_prelu_kernel(in_, out_, *p_, begin_, end_); }

 private:
  const uint8_t* in_;
  uint8_t* out_;
  const qopt_prelu_params* p_;
  int begin_, end_;
};

}  // namespace

// The kernel computes qopt_narrow(hi*positive + lo*negative + offset, shift). With hi = max(x,
// z_in) and lo = min(x, z_in), s_in*hi + slope*s_in*lo - (1+slope)*s_in*z_in equals s_in*(x-z_in)
// at or above the zero point and slope*s_in*(x-z_in) below it; B folds in that constant, the
// output zero point and a half step for rounding.
bool qopt_prelu_fit(float s_in, int32_t z_in, float slope, float s_out, int32_t z_out, int32_t* positive,
                    int32_t* negative, int32_t* offset, int32_t* shift) {
  const float zf = static_cast<float>(z_in);
  const float B = (-zf - slope * zf) * s_in + (static_cast<float>(z_out) + 0.5f) * s_out;
  // hi runs over z_in..256 and lo over 0..z_in.
  const float top = 256.0f * s_in + slope * s_in * zf + B;
  // R takes hi at 256 and L takes hi at z_in; each tries lo at both ends, since the sign of slope
  // decides which end is the extreme.
  const float R = std::max(top, 256.0f * s_in + B);
  const float L = std::min(s_in * zf + B, s_in * zf + slope * s_in * zf + B);
  const double A[2] = {s_in, slope * s_in};
  int32_t m[2];
  requant_fit_result r;
  // When requant_fit finds no integer form for these bounds, nothing is written to the outputs and
  // the caller refuses the layer.
  if (!requant_fit(REQUANT_FIT_SLOPE, A, 2, B, s_out, R, L, m, &r)) return false;
  *positive = m[0];
  *negative = m[1];
  *offset = r.offset;
  *shift = r.shift;
  return true;
}

void qopt_prelu_kernel(const uint8_t* in, uint8_t* out, const qopt_prelu_params& p, int begin, int end) {
  const int C = p.channels;
  const uint8_t z = p.z_in;
  for (int px = begin; px < end; ++px) {
    const uint8_t* x = in + static_cast<std::size_t>(px) * C;
    uint8_t* o = out + static_cast<std::size_t>(px) * C;
    for (int c = 0; c < C; ++c) {
      // z 128 and x 100 give hi 128 and lo 100, so only the negative slope moves the value; x 200
      // gives hi 200 and lo 128.
      const uint32_t hi = std::max(x[c], z), lo = std::min(x[c], z);
      // The int32 multipliers and offset are cast to uint32, so the sum is taken modulo 2^32
      // before the shift.
      const uint32_t v = hi * static_cast<uint32_t>(p.positive[c]) +
                         lo * static_cast<uint32_t>(p.negative[c]) + static_cast<uint32_t>(p.offset[c]);
      o[c] = qopt_narrow(v, p.shift[c]);
    }
  }
}

int qopt_ops_prelu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* slope) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  // Slopes beyond input->c are ignored.
  if (!same_count(input, output) || !slope || slope->checked_count() < input->c) {
    return qopt_refuse(zest_log_source, name, "input, output and one slope per channel are required");
  }
  const int C = input->c;
  const float* s = slope->f32_data(LAYOUT_NCHW, false);
  if (!s) return qopt_refuse(zest_log_source, name, "no float data for the slopes");
  // One block of 4*C int32, split into the positive, negative, offset and shift arrays of C
  // entries each.
  qopt_scratch arrays(ws, 4 * sizeof(int32_t) * static_cast<std::size_t>(C));
  if (!arrays.ok()) return qopt_no_memory(zest_log_source, name, 16 * static_cast<std::size_t>(C));
  qopt_prelu_params p;
  p.channels = C;
  p.z_in = static_cast<uint8_t>(input->zero_point);
  int32_t* a = arrays.as<int32_t>();
  p.positive = a;
  p.negative = a + C;
  p.offset = a + 2 * C;
  p.shift = a + 3 * C;
  for (int c = 0; c < C; ++c) {
    // The fit targets next_scale and next_zero_point, the quantisation the output takes at
    // apply_next_quant; the first failing channel refuses the layer before any data is touched.
    if (!qopt_prelu_fit(input->scale, input->zero_point, s[c], output->next_scale, output->next_zero_point,
                        &a[c], &a[C + c], &a[2 * C + c], &a[3 * C + c])) {
      return qopt_refuse(zest_log_source, name, "a slope or the scales give no integer form");
    }
  }
  const uint8_t* in = input->u8_data(LAYOUT_NHWC, false);
  // The output buffer is requested only once the input data exists.
  uint8_t* out = in ? output->u8_data(LAYOUT_NHWC, true) : nullptr;
  if (!in || !out) return qopt_refuse(zest_log_source, name, "no uint8 data");
  // NHWC data with C values per pixel, so tasks split whole pixels.
  const int pixels = input->count() / C;
  const int parts = qopt_task_batch::parts(ws, input->count(), QOPT_ELEMENT_GRAIN);
  qopt_run_split<qopt_ops_prelu_nhwc_task>(ws, parts, pixels, in, out, &p);
  output->apply_next_quant();
  return 0;
}

int qopt_ops_power_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (!param || !same_count(input, output))
    return qopt_refuse(zest_log_source, name, "input, output and parameters are required");
  // Only an exact power of 1 passes; the map is then linear, y = scale*s_in*(x - z_in) + shift.
  if (param->power != 1.0f) {
    ZLOG(ZEST_LOG_ERROR, "%s: power %g has no quantised form, only 1 has, Errorcode = 0x%x", qopt_layer(name),
         static_cast<double>(param->power), static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  const float s_in = input->scale;
  const float A = param->scale * s_in;
  const float B = -s_in * static_cast<float>(input->zero_point) * param->scale +
                  (static_cast<float>(output->next_zero_point) + 0.5f) * output->next_scale + param->shift;
  requant_params p{};
  if (!qopt_requant_params(A, B, output->next_scale, &p))
    return qopt_refuse(zest_log_source, name, "the scales give no integer form");
  // Element-wise: both tensors are taken planar, which gives the same values.
  const uint8_t* in = input->u8_data(LAYOUT_NCHW, false);
  uint8_t* out = in ? output->u8_data(LAYOUT_NCHW, true) : nullptr;
  if (!in || !out) return qopt_refuse(zest_log_source, name, "no uint8 data");
  // One call over all elements with the fitted multiplier, offset and shift.
  requantize_u8(in, out, input->count(), p.mult, p.offset, p.shift);
  output->apply_next_quant();
  return 0;
}

// map_name is not used; the 256-code table alone defines the mapping from input code to output
// code.
int qopt_ops_nolinear_map_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                               const char* map_name, _vtensor_* table) {
  (void)map_name;
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (!same_count(input, output) || !table || table->checked_count() < 256) {
    return qopt_refuse(zest_log_source, name, "input, output and a table of 256 codes are required");
  }
  const uint8_t* map = table->u8_data(LAYOUT_NCHW, false);
  // Each fetch runs only if the one before succeeded, so a null out means any of the three failed.
  const uint8_t* in = map ? input->u8_data(LAYOUT_NHWC, false) : nullptr;
  uint8_t* out = in ? output->u8_data(LAYOUT_NHWC, true) : nullptr;
  if (!out) return qopt_refuse(zest_log_source, name, "no uint8 data");
  const int n = input->count();
  // Any uint8 input code indexes inside the 256 entries checked above.
  for (int i = 0; i < n; ++i) out[i] = map[in[i]];
  output->apply_next_quant();
  return 0;
}

// Per channel c the output is f[c]*s_in*(x - z_in) + b[c], fitted like power but with one
// requant_params per channel.
int qopt_ops_scale_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* scale, _vtensor_* bias) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (!same_count(input, output) || !scale || scale->checked_count() < input->c ||
      (bias && bias->checked_count() < input->c)) {
    return qopt_refuse(zest_log_source, name,
                       "input, output and one factor (and bias) per channel are required");
  }
  const int C = input->c;
  const float* f = scale->f32_data(LAYOUT_NCHW, false);
  const float* b = bias ? bias->f32_data(LAYOUT_NCHW, false) : nullptr;
  if (!f || (bias && !b))
    return qopt_refuse(zest_log_source, name, "no float data for the factors or biases");
  qopt_scratch arrays(ws, sizeof(requant_params) * static_cast<std::size_t>(C));
  if (!arrays.ok()) return qopt_no_memory(zest_log_source, name, sizeof(requant_params) * C);
  requant_params* p = arrays.as<requant_params>();
  const float s_in = input->scale;
  const float zs = static_cast<float>(input->zero_point) * s_in;
  const float rounding = (static_cast<float>(output->next_zero_point) + 0.5f) * output->next_scale;
  for (int c = 0; c < C; ++c) {
    // B gathers the channel's constant: the rounding half step at the output zero point, minus
    // f[c]*s_in*z_in, plus the bias when present.
    const float B = rounding - f[c] * zs + (b ? b[c] : 0.0f);
    if (!qopt_requant_params(f[c] * s_in, B, output->next_scale, &p[c])) {
      return qopt_refuse(zest_log_source, name, "a factor or the scales give no integer form");
    }
  }
  const uint8_t* in = input->u8_data(LAYOUT_NHWC, false);
  uint8_t* out = in ? output->u8_data(LAYOUT_NHWC, true) : nullptr;
  if (!in || !out) return qopt_refuse(zest_log_source, name, "no uint8 data");
  const int pixels = input->count() / C;
  for (int px = 0; px < pixels; ++px) {
    for (int c = 0; c < C; ++c) {
      const std::size_t i = static_cast<std::size_t>(px) * C + c;
      // As in prelu, the sum is taken in uint32 before qopt_narrow applies the channel's shift.
      const uint32_t v = in[i] * static_cast<uint32_t>(p[c].mult) + static_cast<uint32_t>(p[c].offset);
      out[i] = qopt_narrow(v, p[c].shift);
    }
  }
  output->apply_next_quant();
  return 0;
}
