// The data operator: the 8-bit input frame to the network's first float
// tensor, (x - mean[c]) * scale per channel.
#include <cstdint>

#include "copt_entry.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"
#include "zest_neon.h"

ZEST_LOG_SOURCE("impl_copt/copt_data");

namespace {

// Eight samples at a time as x * scale + (-mean * scale), one at a time as
// (x - mean) * scale.
inline void widen8(uint8x8_t x, float32x4_t* lo, float32x4_t* hi) {
  const uint16x8_t w = vmovl_u8(x);
  *lo = vcvtq_f32_u32(vmovl_u16(vget_low_u16(w)));
  *hi = vcvtq_f32_u32(vmovl_u16(vget_high_u16(w)));
}

struct data_job {
  const uint8_t* in;  // the image's samples
  float* out;
  const float* mean;
  float scale;
  int channels;  // 1 or 3
};

void data_pixels(const data_job& j, int, int p0, int p1) {
  const float32x4_t s = vdupq_n_f32(j.scale);
  int p = p0;
  if (j.channels == 1) {
    const float32x4_t off = vdupq_n_f32(-j.mean[0] * j.scale);
    for (; p + 8 <= p1; p += 8) {
      float32x4_t lo, hi;
      widen8(vld1_u8(j.in + p), &lo, &hi);
      vst1q_f32(j.out + p, vmlaq_f32(off, lo, s));
      vst1q_f32(j.out + p + 4, vmlaq_f32(off, hi, s));
    }
  } else {
    // 8 interleaved pixels are 24 samples, six vectors whose channels repeat
    // every three vectors: the offsets follow that pattern, no de-interleave.
    const float o[3] = {-j.mean[0] * j.scale, -j.mean[1] * j.scale, -j.mean[2] * j.scale};
    const float pattern[12] = {o[0], o[1], o[2], o[0], o[1], o[2], o[0], o[1], o[2], o[0], o[1], o[2]};
    const float32x4_t off0 = vld1q_f32(pattern), off1 = vld1q_f32(pattern + 4), off2 = vld1q_f32(pattern + 8);
    for (; p + 8 <= p1; p += 8) {
      const uint8_t* x = j.in + 3 * int64_t(p);
      float* y = j.out + 3 * int64_t(p);
      float32x4_t v0, v1, v2, v3, v4, v5;
      const uint8x16_t lo = vld1q_u8(x);
      widen8(vget_low_u8(lo), &v0, &v1);
      widen8(vget_high_u8(lo), &v2, &v3);
      widen8(vld1_u8(x + 16), &v4, &v5);
      vst1q_f32(y, vmlaq_f32(off0, v0, s));
      vst1q_f32(y + 4, vmlaq_f32(off1, v1, s));
      vst1q_f32(y + 8, vmlaq_f32(off2, v2, s));
      vst1q_f32(y + 12, vmlaq_f32(off0, v3, s));
      vst1q_f32(y + 16, vmlaq_f32(off1, v4, s));
      vst1q_f32(y + 20, vmlaq_f32(off2, v5, s));
    }
  }
  for (int64_t i = int64_t(p) * j.channels; i < int64_t(p1) * j.channels; ++i) {
    const int c = j.channels == 1 ? 0 : static_cast<int>(i % 3);
    j.out[i] = (float(j.in[i]) - j.mean[c]) * j.scale;
  }
}

// The entry's steps before its kernel: the call count, the shape checks, the
// per-channel means and the buffers (NHWC output kept). True when the entry
// must return *ret now.
bool data_begin(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean, int layout,
                const float** m, const uint8_t** src, float** dst, int* ret) {
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, ret)) return true;
  *ret = ERR_COPT_PARAM;
  if (!op_pair_usable(zest_log_source, name, in, out) || !copt_same_dims(zest_log_source, name, in, out))
    return true;
  *m = copt_params(zest_log_source, name, mean, in->c, layout, "mean");
  if (!*m) return true;
  *src = in->u8_data(layout, false);
  *dst = *src ? out->f32_data(layout, layout == LAYOUT_NHWC) : nullptr;
  if (!*src || !*dst) {
    ZLOG(ZEST_LOG_ERROR, "%s: no buffer for input or output", name ? name : "");
    *ret = ERR_COPT_MALLOC;
    return true;
  }
  *ret = 0;
  return false;
}

}  // namespace

class copt_ops_data_nhwc_task final : public copt_range_task<data_job, data_pixels> {};

int copt_ops_data_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
                       float scale) {
  int ret = 0;
  const float* m = nullptr;
  const uint8_t* src = nullptr;
  float* dst = nullptr;
  if (data_begin(name, ws, in, out, mean, LAYOUT_NHWC, &m, &src, &dst, &ret)) return ret;
  const int c = in->c;
  const int pixels = in->h * in->w;
  if (c == 1 || c == 3) {
    for (int b = 0; b < in->n; ++b) {
      const data_job job{src + int64_t(b) * pixels * c, dst + int64_t(b) * pixels * c, m, scale, c};
      copt_launch<copt_ops_data_nhwc_task>(ws, job, pixels, copt_threads(ws));
    }
    return 0;
  }
  // The sample-by-sample path counts the call once more.
  ++ws->call_index;
  const int count = in->count();
  for (int i = 0; i < count; ++i) dst[i] = (float(src[i]) - m[i % c]) * scale;
  return 0;
}

int copt_ops_data_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean,
                       float scale) {
  int ret = 0;
  const float* m = nullptr;
  const uint8_t* src = nullptr;
  float* dst = nullptr;
  if (data_begin(name, ws, in, out, mean, LAYOUT_NCHW, &m, &src, &dst, &ret)) return ret;
  const int c = in->c;
  const int plane = in->plane();
  const float32x4_t s = vdupq_n_f32(scale);
  for (int64_t i = 0; i < int64_t(in->n) * c; ++i) {
    const float mc = m[i % c];
    const float32x4_t off = vdupq_n_f32(-mc * scale);
    const uint8_t* x = src + i * plane;
    float* y = dst + i * plane;
    int p = 0;
    for (; p + 8 <= plane; p += 8) {
      float32x4_t lo, hi;
      widen8(vld1_u8(x + p), &lo, &hi);
      vst1q_f32(y + p, vmlaq_f32(off, lo, s));
      vst1q_f32(y + p + 4, vmlaq_f32(off, hi, s));
    }
    for (; p < plane; ++p) y[p] = (float(x[p]) - mc) * scale;
  }
  return 0;
}
