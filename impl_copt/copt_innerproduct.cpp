// Inner product (fully connected): out[b][m] = bias[m] + sum_k in[b][k] * W[m][k].
#include <cstdlib>

#include "copt_entry.h"
#include "copt_ops.h"
#include "copt_simd.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_innerproduct");

namespace {

// Four products at a time into a 4-lane sum whose lanes are added pairwise,
// then the tail one product at a time.
float dot(const float* x, const float* w, int64_t k, float acc) {
  // The lanes are reduced once, after the vector loop. The bias in acc is therefore added to that
  // total before the tail, and rounding can differ from a plain sequential sum.
  float32x4_t s = vdupq_n_f32(0.0f);
  int64_t i = 0;
  for (; i + 4 <= k; i += 4) s = vfmaq_f32(s, vld1q_f32(x + i), vld1q_f32(w + i));
  acc += copt_lane_sum(s);
  for (; i < k; ++i) acc += x[i] * w[i];
  return acc;
}

// Shapes: M = the output's channels, K = one input image; the output holds
// every image's M values. The weights are checked by the caller.
bool fits(const char* name, const _vtensor_* in, const _vtensor_* out, const _vtensor_* bias) {
  // The output is read as n rows of M = out->c values, and its h and w only need to leave room.
  // Example: n 2 and M 10 need a count of at least 20.
  if (!op_pair_usable(zest_log_source, name, in, out)) return false;
  if (out->n != in->n || out->count() < int64_t(in->n) * out->c) {
    op_shape_mismatch(zest_log_source, name, in, out, out->c, ERR_COPT_PARAM);
    return false;
  }
  // A bias must hold at least M floats; any extra ones are ignored.
  if (bias && (!copt_usable(zest_log_source, name, bias, "bias") || bias->count() < out->c)) {
    ZLOG(ZEST_LOG_ERROR, "%s: bias shorter than %d outputs", name ? name : "", out->c);
    return false;
  }
  return true;
}

int run(const char* name, _vtensor_* in, _vtensor_* out, const float* w, _vtensor_* bias, int layout) {
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, name, in, out, layout, true, &src, &dst)) return ERR_COPT_MALLOC;
  const float* b = bias ? bias->f32_data(layout, false) : nullptr;
  if (bias && !b) return ERR_COPT_MALLOC;
  const int m_count = out->c;
  // K is one image's c * h * w. Each image's input is read as K contiguous floats in the fetched
  // layout.
  const int64_t k = int64_t(in->c) * in->h * in->w;
  for (int i = 0; i < in->n; ++i) {
    for (int m = 0; m < m_count; ++m) {
      // Row m of w holds output m's K weights. Example: K 18, M 10, image 1, output 3 reads
      // src[18..35] and w[54..71] and writes dst[13].
      dst[int64_t(i) * m_count + m] = dot(src + i * k, w + m * k, k, b ? b[m] : 0.0f);
    }
  }
  return 0;
}

}  // namespace

int copt_ops_innerproduct_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                               _vtensor_* weight, _vtensor_* bias) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!fits(name, in, out, bias)) return ERR_COPT_PARAM;
  const int64_t k = int64_t(in->c) * in->h * in->w;
  // NCHW weights must hold exactly M * K floats. Example: input 1x2x3x3 gives K 18, so an output
  // with c 10 needs 180 weights.
  if (!copt_usable(zest_log_source, name, weight, "weight") || weight->count() != out->c * k) {
    return op_shape_mismatch(zest_log_source, name, weight, out, out->c, ERR_COPT_PARAM);
  }
  const float* w = copt_params(zest_log_source, name, weight, weight->count(), LAYOUT_NCHW, "weight");
  if (!w) return ERR_COPT_MALLOC;
  return run(name, in, out, w, bias, LAYOUT_NCHW);
}

int copt_ops_innerproduct_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                               _vtensor_* weight, _vtensor_* bias) {
  // These returns come before op_enter, so each early return advances ws->call_index itself.
  if (!ws) return ERR_COPT_PARAM;
  if (!fits(name, in, out, bias) || !copt_usable(zest_log_source, name, weight, "weight")) {
    ++ws->call_index;
    return ERR_COPT_PARAM;
  }
  const int64_t k = int64_t(in->c) * in->h * in->w;
  const int m_count = out->c;
  // A K x M matrix, transposed once into M rows of K, normally in the set-up pass.
  if (!weight->aux_f32) {
    // The weights must be stored as h = K, w = M, with nothing extra.
    if (weight->h != k || weight->w != m_count || weight->count() != k * m_count) {
      ++ws->call_index;
      return op_shape_mismatch(zest_log_source, name, weight, out, m_count, ERR_COPT_PARAM);
    }
    const float* w = weight->f32_data(LAYOUT_NHWC, false);
    // A failure either to get the float weights or to allocate the copy is reported as
    // ERR_COPT_MALLOC.
    float* t = w ? static_cast<float*>(std::malloc(size_t(k) * m_count * sizeof(float))) : nullptr;
    if (!t) {
      ++ws->call_index;
      ZLOG(ZEST_LOG_ERROR, "%s: no room for the transposed weights", name ? name : "");
      return ERR_COPT_MALLOC;
    }
    for (int64_t i = 0; i < k; ++i)
      for (int j = 0; j < m_count; ++j) t[j * k + i] = w[i * m_count + j];
    // The copy is cached on the weight tensor. Later calls skip the transpose and the count check
    // above.
    weight->aux_f32 = t;
  }
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  // This runs on every call, because the check above is skipped once aux_f32 is set.
  if (weight->h != k || weight->w != m_count)
    return op_shape_mismatch(zest_log_source, name, weight, out, m_count, ERR_COPT_PARAM);
  return run(name, in, out, weight->aux_f32, bias, LAYOUT_NHWC);
}
