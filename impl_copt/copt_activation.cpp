// Element-wise maps: power, tanh and sigmoid, prelu.
#include <cmath>
#include <cstring>

#include "copt_entry.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "copt_simd.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_activation");

namespace {

// One power call's input and output arrays plus its constants, shared read-only by every range
// task.
struct power_job {
  const float* in;
  float* out;
  float scale, shift, power;
};

// x * scale + shift rounded once, then raised to the power unless that is 1.
void power_range(const power_job& j, int, int start, int end) {
  int i = start;
  // A power within 1e-6 of 1 skips pow entirely and takes the vector path.
  if (std::fabs(j.power - 1.0f) < 1e-6f) {
    const float32x4_t s = vdupq_n_f32(j.scale), b = vdupq_n_f32(j.shift);
    for (; i + 4 <= end; i += 4) vst1q_f32(j.out + i, copt_vfma_once(b, vld1q_f32(j.in + i), s));
    // The scalar tail also uses fmaf, so elements past the last group of four round the same way
    // as the vector lanes.
    for (; i < end; ++i) j.out[i] = std::fmaf(j.in[i], j.scale, j.shift);
  } else {
    // Other powers go through fmaf then pow one element at a time; negative bases with non-integer
    // powers give NaN, as pow does.
    for (; i < end; ++i) j.out[i] = std::pow(std::fmaf(j.in[i], j.scale, j.shift), j.power);
  }
}

}  // namespace

class copt_ops_power_tensor_task final : public copt_range_task<power_job, power_range> {};

int copt_ops_power_tensor(_workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_power* p) {
  int ret = 0;
  // op_enter decides whether the call returns at once, and with which code in `ret`.
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!p || !copt_same_count(zest_log_source, "power", in, out)) return ERR_COPT_PARAM;
  const float* src = nullptr;
  float* dst = nullptr;
  // Both variants compute in the planar order.
  if (!copt_fetch(zest_log_source, "power", in, out, LAYOUT_NCHW, false, &src, &dst)) return ERR_COPT_MALLOC;
  // A scale within 1e-6 of 1 is snapped to exactly 1: 1.0000005 becomes 1.0.
  const float scale = std::fabs(p->scale - 1.0f) < 1e-6f ? 1.0f : p->scale;
  const power_job job{src, dst, scale, p->shift, p->power};
  // The work is split across the threads as index ranges of out->count() elements.
  copt_launch<copt_ops_power_tensor_task>(ws, job, out->count(), copt_threads(ws));
  return 0;
}

// The name is ignored, and both layouts share one element-wise path.
int copt_ops_power_nchw(const char*, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_power* p) {
  return copt_ops_power_tensor(ws, in, out, p);
}

int copt_ops_power_nhwc(const char*, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_power* p) {
  return copt_ops_power_tensor(ws, in, out, p);
}

int copt_ops_nolinear_map_tensor(_vtensor_* in, _vtensor_* out, const char* map, int layout, bool keep) {
  // The map name must be exactly "tanh" or "sigmoid"; a NULL map is logged as "(null)".
  const bool tanh_map = map && std::strcmp(map, "tanh") == 0;
  const bool sigmoid_map = map && std::strcmp(map, "sigmoid") == 0;
  if (!tanh_map && !sigmoid_map) {
    ZLOG(ZEST_LOG_ERROR, "unknown map %s", map ? map : "(null)");
    return ERR_COPT_PARAM;
  }
  if (!copt_same_count(zest_log_source, map, in, out)) return ERR_COPT_PARAM;
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, map, in, out, layout, keep, &src, &dst)) return ERR_COPT_MALLOC;
  const int count = in->count();
  if (tanh_map) {
    for (int i = 0; i < count; ++i) dst[i] = std::tanh(src[i]);
  } else {
    // Sigmoid is evaluated in double and narrowed once to float.
    for (int i = 0; i < count; ++i) dst[i] = static_cast<float>(1.0 / (1.0 + double(std::exp(-src[i]))));
  }
  return 0;
}

int copt_ops_nolinear_map_nchw(const char*, _workspace_* ws, _vtensor_* in, _vtensor_* out, const char* map,
                               _vtensor_*) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  // The planar variant fetches in NCHW without keeping the layout; the NHWC one keeps it.
  return copt_ops_nolinear_map_tensor(in, out, map, LAYOUT_NCHW, false);
}

int copt_ops_nolinear_map_nhwc(const char*, _workspace_* ws, _vtensor_* in, _vtensor_* out, const char* map,
                               _vtensor_*) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  return copt_ops_nolinear_map_tensor(in, out, map, LAYOUT_NHWC, true);
}

namespace {

// Zero takes the slope branch and gives 0 * slope.
inline float prelu(float x, float slope) { return x > 0.0f ? x : x * slope; }

int prelu_entry(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* slope,
                int layout, bool keep) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!copt_same_dims(zest_log_source, name, in, out)) return ERR_COPT_PARAM;
  // The slopes are read as in->c floats, one for each channel.
  const float* s = copt_params(zest_log_source, name, slope, in->c, LAYOUT_NCHW, "slope");
  if (!s) return ERR_COPT_PARAM;
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, name, in, out, layout, keep, &src, &dst)) return ERR_COPT_MALLOC;
  const int c = in->c;
  if (layout == LAYOUT_NCHW) {
    const int64_t plane = in->plane();
    // Each NCHW plane i belongs to image i / c and channel i % c: with c = 3, i = 4 is image 1,
    // channel 1, covering elements 4 * plane through 5 * plane - 1.
    for (int64_t i = 0; i < int64_t(in->n) * c; ++i) {
      const float a = s[i % c];
      for (int64_t j = i * plane; j < (i + 1) * plane; ++j) dst[j] = prelu(src[j], a);
    }
  } else {
    // In NHWC each pixel's c channels are contiguous, so slope ch applies at offset ch within
    // every pixel.
    const int64_t pixels = int64_t(in->n) * in->plane();
    for (int64_t p = 0; p < pixels; ++p) {
      for (int ch = 0; ch < c; ++ch) dst[p * c + ch] = prelu(src[p * c + ch], s[ch]);
    }
  }
  return 0;
}

}  // namespace

int copt_ops_prelu_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* slope) {
  return prelu_entry(name, ws, in, out, slope, LAYOUT_NCHW, false);
}

int copt_ops_prelu_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* slope) {
  return prelu_entry(name, ws, in, out, slope, LAYOUT_NHWC, true);
}
