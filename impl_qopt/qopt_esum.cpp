// Element-wise sum of uint8 tensors, each in its own quantisation, into the
// output's pending quantisation. Two inputs are split over the QOPT pool, any
// other count runs on the calling thread.
#include <algorithm>
#include <cmath>

#include "op_entry.h"
#include "qopt_common.h"
#include "qopt_eltwise.h"
#include "qopt_ops.h"
#include "qrequant_neon.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

// Sums k uint8 tensors element by element, each input read in its own scale and zero point and the
// result written in the output's pending quantisation. qopt_esum_make_plan turns the float
// quantisations into one integer multiplier per input, plus a shared offset K and a shift, through
// requant_fit. qopt_esum_kernel then accumulates K + Σ M[i]·x in 32 bits and narrows each sum by
// the shift, 16 bytes per step with NEON and then a scalar tail. Both entries check the operands,
// build the plan, run the kernel and only then apply the output's pending quantisation.
ZEST_LOG_SOURCE("impl_qopt/qopt_esum");

// Returns false when requant_fit finds no integer form for some chunk of inputs. On success
// M[0..k) holds the per-input multipliers, and the plan holds the shared offset, shift and
// halvings.
bool qopt_esum_make_plan(const float* scales, const int32_t* zero_points, int k, float out_scale,
                         int32_t out_zero_point, int32_t* M, qopt_esum_plan* plan) {
  // S + T, the sum with every input at 256, bounds every reachable sum from
  // above; the offset (every input at 0) is the lowest, which the fit takes
  // into its bound only where it would leave 32 bits.
  float S = 0.0f;
  // Z accumulates −Σ scale·zero_point, the real value the inputs contribute when every code is 0.
  float Z = 0.0f;
  // Only negative scales add here, since each term is min(0, scale·255). For example, scales 0.5
  // and −0.25 give lowest = −63.75.
  float lowest = 0.0f;
  for (int i = 0; i < k; ++i) {
    const float z = static_cast<float>(zero_points[i]);
    // Each input adds scale·(256 − z). For example, scale 0.1 with zero point 128 adds 12.8.
    S += std::fma(-z, scales[i], scales[i] * 256.0f);
    Z = std::fma(-scales[i], z, Z);
    lowest += std::min(0.0f, scales[i] * 255.0f);
  }
  // T is the output zero point in real units plus half an output step, so truncating the later
  // division by out_scale lands on the nearest code. For example, out_scale 0.2 and zero point 10
  // give T = 2.1.
  const float T = out_scale * static_cast<float>(out_zero_point) + 0.5f * out_scale;
  const float offset = Z + T;
  // At most 8 coefficients on the stack; more come one at a time below.
  double A[8];
  requant_fit_result fit;
  // The loop runs at least once, so k = 0 still makes one fit with no coefficients and yields an
  // offset. Each pass fits at most 8 scales and writes M[i0..i0+m). Every pass gets the same
  // bounds and offset for the whole sum, and the plan takes the last call's offset, shift and
  // halvings.
  for (int i0 = 0; i0 < std::max(k, 1); i0 += 8) {
    const int m = std::min(8, k - i0);
    for (int i = 0; i < m; ++i) A[i] = scales[i0 + i];
    // The arguments are the coefficients and their count, the real offset, out_scale as the
    // divisor, S + T as the upper bound and offset + lowest as the lower bound.
    if (!requant_fit(REQUANT_FIT_SUM, A, m < 0 ? 0 : m, offset, out_scale, S + T, offset + lowest, M + i0,
                     &fit)) {
      return false;
    }
  }
  plan->K = fit.offset;
  plan->shift = fit.shift;
  plan->halvings = fit.halvings;
  return true;
}

// Writes out[begin, end) only, so disjoint ranges can run on separate threads. Sums are built in
// uint32, so a negative multiplier or offset enters as its two's complement.
void qopt_esum_kernel(const uint8_t* const* in, const int32_t* M, int k, const qopt_esum_plan& plan,
                      uint8_t* out, int begin, int end) {
  const int shift = plan.shift;
  const uint32x4_t K = vdupq_n_u32(static_cast<uint32_t>(plan.K));
  const int32x4_t neg_shift = vdupq_n_s32(-shift);
  int j = begin;
  // Each step covers 16 elements in four uint32x4 accumulators, all seeded with K. For example,
  // begin 0 and end 40 take vector steps at 0 and 16, and the scalar loop covers 32..39.
  for (; j + 16 <= end; j += 16) {
    uint32x4_t a = K, b = K, c = K, d = K;
    for (int i = 0; i < k; ++i)
      qopt_mla16(a, b, c, d, vld1q_u8(in[i] + j), vdupq_n_u32(static_cast<uint32_t>(M[i])));
    vst1q_u8(out + j, qopt_narrow16(a, b, c, d, neg_shift));
  }
  // The remaining fewer than 16 elements get the same sum one element at a time.
  for (; j < end; ++j) {
    uint32_t acc = static_cast<uint32_t>(plan.K);
    for (int i = 0; i < k; ++i) acc += static_cast<uint32_t>(M[i]) * in[i][j];
    out[j] = qopt_narrow(acc, shift);
  }
}

namespace {

// Task for one contiguous element range of the two-input sum. It stores pointers only, so the
// caller's input array, multipliers and plan must stay alive until Run has finished.
class qopt_ops_esum_2_nhwc_task : public cpu_task {
 public:
  qopt_ops_esum_2_nhwc_task(const uint8_t* const* in, const int32_t* M, const qopt_esum_plan* plan,
                            uint8_t* out, int start, int end)
      : in_(in), M_(M), plan_(plan), out_(out), start_(start), end_(end) {}
  void Run() override { qopt_esum_kernel(in_, M_, 2, *plan_, out_, start_, end_); }

 private:
  const uint8_t* const* in_;
  const int32_t* M_;
  const qopt_esum_plan* plan_;
  uint8_t* out_;
  int start_, end_;
};

// Checks the operands and fetches the bytes: every input present, holding as
// many elements as the output.
int32_t operands(const char* name, qopt_tensors& inputs, _vtensor_* out, const uint8_t** in, uint8_t** dst) {
  if (!out || !op_has_shape(out)) {
    ZLOG(ZEST_LOG_ERROR, "%s: output %p has no shape, Errorcode = 0x%x", qopt_layer(name), (const void*)out,
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  // Every input must hold exactly the output's element count, because there is no broadcasting
  // here. A null input is logged with a count of −1.
  const int N = out->count();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const _vtensor_* t = inputs[i];
    if (!t || t->checked_count() != N) {
      ZLOG(ZEST_LOG_ERROR, "%s: input %zu holds %d elements, the output %d, Errorcode = 0x%x",
           qopt_layer(name), i, t ? t->checked_count() : -1, N, static_cast<unsigned>(ERR_QOPT_PARAM));
      return ERR_QOPT_PARAM;
    }
  }
  // Inputs first: an input that is also the output is converted before the
  // output's buffer is taken for writing.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    in[i] = inputs[i]->u8_data(LAYOUT_NHWC, false);
    if (!in[i]) {
      ZLOG(ZEST_LOG_ERROR, "%s: no uint8 data for input %zu, Errorcode = 0x%x", qopt_layer(name), i,
           static_cast<unsigned>(ERR_QOPT_PARAM));
      return ERR_QOPT_PARAM;
    }
  }
  *dst = out->u8_data(LAYOUT_NHWC, true);
  if (!*dst) {
    ZLOG(ZEST_LOG_ERROR, "%s: no uint8 buffer for the output, Errorcode = 0x%x", qopt_layer(name),
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  return 0;
}

// Logs the output scale for which no integer plan exists and returns the parameter error.
int32_t no_plan(const char* name, float out_scale) {
  ZLOG(ZEST_LOG_ERROR, "%s: output scale %g gives no integer plan, Errorcode = 0x%x", qopt_layer(name),
       static_cast<double>(out_scale), static_cast<unsigned>(ERR_QOPT_PARAM));
  return ERR_QOPT_PARAM;
}

}  // namespace

int qopt_ops_esum_2_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  // Only exactly two inputs are accepted here. The general entry forwards its two-input case to
  // this function.
  if (inputs.size() != 2) {
    ZLOG(ZEST_LOG_ERROR, "%s: %zu inputs, two expected, Errorcode = 0x%x", qopt_layer(name), inputs.size(),
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  const uint8_t* in[2];
  uint8_t* out = nullptr;
  ret = operands(name, inputs, output, in, &out);
  if (ret != 0) return ret;
  // The inputs are read in their current quantisation, and the target is the output's pending
  // (next_) scale and zero point.
  const float scales[2] = {inputs[0]->scale, inputs[1]->scale};
  const int32_t zps[2] = {inputs[0]->zero_point, inputs[1]->zero_point};
  int32_t M[2];
  qopt_esum_plan plan;
  if (!qopt_esum_make_plan(scales, zps, 2, output->next_scale, output->next_zero_point, M, &plan)) {
    return no_plan(name, output->next_scale);
  }
  // This only logs; the sum still runs.
  if (31 - plan.halvings < 1)
    ZLOG(ZEST_LOG_ERROR, "%d(1) is biger than %d(multiper_bit)", 1, 31 - plan.halvings);

  const int N = output->count();
  // The number of tasks follows the element count and the element grain. qopt_run_split hands each
  // task its own range of the N elements.
  const int parts = qopt_task_batch::parts(ws, N, QOPT_ELEMENT_GRAIN);
  qopt_run_split<qopt_ops_esum_2_nhwc_task>(ws, parts, N, in, M, &plan, out);
  // The pending quantisation becomes the output's own only after all bytes are written.
  output->apply_next_quant();
  return 0;
}

int qopt_ops_esum_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  const int k = static_cast<int>(inputs.size());
  // The two-input path runs split over the pool; every other count, including 0 and 1, continues
  // below on this thread.
  if (k == 2) return qopt_ops_esum_2_nhwc(name, ws, inputs, output);
  if (k > 8) ZLOG(ZEST_LOG_ERROR, "num is too large, %d", k);

  // Up to 8 inputs on the stack, more in scratch.
  const uint8_t* in_small[8];
  int32_t M_small[8];
  float s_small[8];
  int32_t z_small[8];
  // Scratch is requested only for more than 8 inputs. It is laid out as k pointers, then k
  // multipliers, k scales and k zero points, with the pointers first so the 4-byte arrays after
  // them stay aligned. That is 20 bytes per input with 8-byte pointers, the figure the failure log
  // uses.
  const std::size_t big = k > 8 ? static_cast<std::size_t>(k) : 0;
  qopt_scratch scratch(ws,
                       big * (sizeof(const uint8_t*) + sizeof(int32_t) + sizeof(float) + sizeof(int32_t)));
  if (big && !scratch.ok()) return qopt_no_memory(zest_log_source, name, big * 20);
  const uint8_t** in = big ? scratch.as<const uint8_t*>() : in_small;
  int32_t* M = big ? reinterpret_cast<int32_t*>(in + k) : M_small;
  float* scales = big ? reinterpret_cast<float*>(M + k) : s_small;
  int32_t* zps = big ? reinterpret_cast<int32_t*>(scales + k) : z_small;

  uint8_t* out = nullptr;
  ret = operands(name, inputs, output, in, &out);
  if (ret != 0) return ret;
  for (int i = 0; i < k; ++i) {
    scales[i] = inputs[i]->scale;
    zps[i] = inputs[i]->zero_point;
  }
  qopt_esum_plan plan;
  if (!qopt_esum_make_plan(scales, zps, k, output->next_scale, output->next_zero_point, M, &plan)) {
    return no_plan(name, output->next_scale);
  }
  if (k > 8) ZLOG(ZEST_LOG_ERROR, "num is too large, %d", k);
  // With k = 0 every output byte becomes the narrowed constant K.
  qopt_esum_kernel(in, M, k, plan, out, 0, output->count());
  output->apply_next_quant();
  return 0;
}
