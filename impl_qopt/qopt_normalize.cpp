// Per-channel affine operators: batch normalisation ((x - mean) / variance,
// the variance tensor holding the divisor itself) and the network input's
// normalisation ((x - mean) * scale, pixels split over the QOPT pool). Each
// channel gets its own requantisation integers.
#include <cmath>

#include "op_entry.h"
#include "qopt_common.h"
#include "qopt_eltwise.h"
#include "qopt_ops.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

// Applies per-channel affine maps to uint8 NHWC tensors. Each entry turns its float parameters
// into one requant_params (multiplier, offset, shift) per channel in workspace scratch through
// qopt_requant_params, expressing (a·x + b)/d in integers. qopt_channel_affine then maps each code
// to narrow(code·mult + offset, shift) with the parameters of its channel. All parameters are
// built before the output buffer is taken. Batch normalisation runs on the calling thread, and the
// data normalisation splits its pixels over tasks.
ZEST_LOG_SOURCE("impl_qopt/qopt_normalize");

// begin and end count pixels, not bytes, and pixel px occupies bytes px·C to px·C + C − 1 in both
// buffers.
void qopt_channel_affine(const uint8_t* in, uint8_t* out, int C, const requant_params* p, int begin,
                         int end) {
  for (int px = begin; px < end; ++px) {
    const uint8_t* x = in + static_cast<std::size_t>(px) * C;
    uint8_t* o = out + static_cast<std::size_t>(px) * C;
    for (int c = 0; c < C; ++c) {
      // The arithmetic is uint32, so a negative offset or multiplier enters as its two's
      // complement.
      const uint32_t v = x[c] * static_cast<uint32_t>(p[c].mult) + static_cast<uint32_t>(p[c].offset);
      o[c] = qopt_narrow(v, p[c].shift);
    }
  }
}

namespace {

// Task for one pixel range of the data normalisation. The per-channel parameters live in the
// caller's scratch, which must outlive Run.
class qopt_ops_data_nhwc_task : public cpu_task {
 public:
  qopt_ops_data_nhwc_task(const uint8_t* in, uint8_t* out, int C, const requant_params* p, int begin, int end)
      : in_(in), out_(out), C_(C), p_(p), begin_(begin), end_(end) {}
  void Run() override { qopt_channel_affine(in_, out_, C_, p_, begin_, end_); }

 private:
  const uint8_t* in_;
  uint8_t* out_;
  int C_;
  const requant_params* p_;
  int begin_, end_;
};

// Shapes equal, one parameter per channel in each float tensor given.
bool usable(const char* name, _vtensor_* in, _vtensor_* out, _vtensor_* a, _vtensor_* b) {
  if (!op_pair_usable(zest_log_source, name, in, out) || in->n != out->n || in->c != out->c ||
      in->h != out->h || in->w != out->w) {
    return false;
  }
  // The parameter tensors may be longer than C; only the first C values are used.
  return a && a->checked_count() >= in->c && (!b || b->checked_count() >= in->c);
}

}  // namespace

int qopt_ops_batchnorm_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                            _vtensor_* mean, _vtensor_* variance) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  // usable() treats the second parameter tensor as optional, so the variance is required here.
  if (!variance || !usable(name, input, output, mean, variance)) {
    return qopt_refuse(zest_log_source, name,
                       "input, output of its shape, and a mean and variance per channel are required");
  }
  const int C = input->c;
  const float* m = mean->f32_data(LAYOUT_NHWC, false);
  const float* v = m ? variance->f32_data(LAYOUT_NHWC, false) : nullptr;
  if (!v) return qopt_refuse(zest_log_source, name, "no float data for the mean or the variance");
  qopt_scratch arrays(ws, sizeof(requant_params) * static_cast<std::size_t>(C));
  if (!arrays.ok()) return qopt_no_memory(zest_log_source, name, sizeof(requant_params) * C);
  requant_params* p = arrays.as<requant_params>();
  const float s_in = input->scale, s_out = output->next_scale;
  const float z_in = static_cast<float>(input->zero_point),
              z_out = static_cast<float>(output->next_zero_point);
  for (int c = 0; c < C; ++c) {
    // The output code is (s_in·(x − z_in) − mean)/variance/s_out + z_out. Multiplying through by D
    // = variance·s_out gives s_in·x + B over D, with B holding the zero points, the mean and half
    // of D for rounding. For example, variance 2 and s_out 0.1 give D = 0.2, and 0.1 is added.
    const float D = v[c] * s_out;
    const float B = std::fma(0.5f, D, std::fma(-z_in, s_in, std::fma(z_out * s_out, v[c], -m[c])));
    // A divisor that rounds to nothing (variance 0) or is negative has no integer form.
    if (!qopt_requant_params(s_in, B, D, &p[c]))
      return qopt_refuse(zest_log_source, name, "a variance gives no integer divisor");
  }
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (!op_u8_buffers(zest_log_source, name, input, output, LAYOUT_NHWC, &in, &out)) return ERR_QOPT_PARAM;
  // The whole tensor is done on this thread, with one pixel per C codes.
  qopt_channel_affine(in, out, C, p, 0, input->count() / C);
  output->apply_next_quant();
  return 0;
}

int qopt_ops_data_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (!usable(name, input, output, mean, nullptr)) {
    return qopt_refuse(zest_log_source, name,
                       "input, output of its shape and a mean per channel are required");
  }
  const int C = input->c;
  const float* m = mean->f32_data(LAYOUT_NHWC, false);
  if (!m) return qopt_refuse(zest_log_source, name, "no float data for the mean");
  qopt_scratch arrays(ws, sizeof(requant_params) * static_cast<std::size_t>(C));
  if (!arrays.ok()) return qopt_no_memory(zest_log_source, name, sizeof(requant_params) * C);
  requant_params* p = arrays.as<requant_params>();
  const float s_in = input->scale, s_out = output->next_scale;
  // The output code is (s_in·(x − z_in) − mean)·scale/s_out + z_out. Multiplying by s_out gives
  // scale·s_in·x + K − scale·mean, with K holding the zero points and half an output step. For
  // example, s_in 0.5, z_in 0, scale 2, mean 10, s_out 1 and z_out 0 give K = 0.5. Code 30 then
  // maps to (30 − 19.5)/1 = 10.5, truncated to 10, matching (15 − 10)·2 = 10.
  const float K = (-static_cast<float>(input->zero_point) * s_in) * scale +
                  (static_cast<float>(output->next_zero_point) + 0.5f) * s_out;
  for (int c = 0; c < C; ++c) {
    if (!qopt_requant_params(scale * s_in, K - scale * m[c], s_out, &p[c])) {
      return qopt_refuse(zest_log_source, name, "the scales give no integer form");
    }
  }
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (!op_u8_buffers(zest_log_source, name, input, output, LAYOUT_NHWC, &in, &out)) return ERR_QOPT_PARAM;
  const int pixels = input->count() / C;
  // The number of tasks follows the element count, but the split is over whole pixels, so each
  // task starts at a pixel boundary and channel 0.
  const int parts = qopt_task_batch::parts(ws, input->count(), QOPT_ELEMENT_GRAIN);
  qopt_run_split<qopt_ops_data_nhwc_task>(ws, parts, pixels, in, out, C, p);
  output->apply_next_quant();
  return 0;
}
