/*
 * Adds a per-channel uint8 bias, less a zero point, in place with one NEON kernel per layout. The
 * 16-byte and 8-byte vector steps share add8's widen, subtract and saturate, and a scalar tail
 * with the same clamp finishes each row. The two tensor entry points check their inputs through
 * fetch, take the zero point from next_zero_point and pass the raw buffers to the kernels.
 */
#include "bias_add.h"

#include <algorithm>

#include "vtensor.h"
#include "zest_log.h"
#include "zest_neon.h"

ZEST_LOG_SOURCE("zest/libzest");

namespace {

// Beyond these the clamped result no longer depends on the zero point, and
// inside them the 16-bit lanes cannot overflow.
int16_t lane_zero_point(int32_t zero_point) {
  // For example, a zero point of 1000 becomes 511. Every t + b is at most 510, so both values give
  // 0, and the lanes stay within -511..766.
  return static_cast<int16_t>(std::min<int32_t>(std::max<int32_t>(zero_point, -256), 511));
}

inline uint8_t add_one(uint8_t t, uint8_t b, int32_t zp) {
  const int32_t v = int32_t(t) + int32_t(b) - zp;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline uint8x8_t add8(uint8x8_t t, uint8x8_t b, int16x8_t zp) {
  // The widened sum (0..510) fits in signed 16 bits, and the saturating narrow clamps to 0..255 as
  // add_one does. For t = 200, b = 100 and zero point 10 the sum is 290, stored as 255.
  return vqmovun_s16(vsubq_s16(vreinterpretq_s16_u16(vaddl_u8(t, b)), zp));
}

inline uint8x16_t add16(uint8x16_t t, uint8x16_t b, int16x8_t zp) {
  return vcombine_u8(add8(vget_low_u8(t), vget_low_u8(b), zp), add8(vget_high_u8(t), vget_high_u8(b), zp));
}

}  // namespace

void add_u8_bias_nhwc(uint8_t* t, const uint8_t* bias, int64_t pixels, int c, int32_t zero_point) {
  if (!t || !bias || pixels <= 0 || c <= 0) return;
  const int16x8_t zp = vdupq_n_s16(lane_zero_point(zero_point));
  for (int64_t p = 0; p < pixels; ++p) {
    uint8_t* px = t + p * c;
    int k = 0;
    // With c = 27, one 16-byte step covers channels 0..15, one 8-byte step covers 16..23 and the
    // scalar loop covers 24..26. The bias is read from its start for every pixel.
    for (; k + 16 <= c; k += 16) vst1q_u8(px + k, add16(vld1q_u8(px + k), vld1q_u8(bias + k), zp));
    for (; k + 8 <= c; k += 8) vst1_u8(px + k, add8(vld1_u8(px + k), vld1_u8(bias + k), zp));
    for (; k < c; ++k) px[k] = add_one(px[k], bias[k], zero_point);
  }
}

void add_u8_bias_nchw(uint8_t* t, const uint8_t* bias, int n, int c, int64_t plane, int32_t zero_point) {
  if (!t || !bias || n <= 0 || c <= 0 || plane <= 0) return;
  const int16x8_t zp = vdupq_n_s16(lane_zero_point(zero_point));
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < c; ++k) {
      uint8_t* p = t + (int64_t(i) * c + k) * plane;
      // An NCHW plane holds one channel, so its bias byte is broadcast to all lanes. There is no
      // 8-byte step, so the scalar loop may take up to 15 bytes.
      const uint8x16_t b = vdupq_n_u8(bias[k]);
      int64_t x = 0;
      for (; x + 16 <= plane; x += 16) vst1q_u8(p + x, add16(vld1q_u8(p + x), b, zp));
      for (; x < plane; ++x) p[x] = add_one(p[x], bias[k], zero_point);
    }
  }
}

namespace {

// The tensor's bytes and at least c bias bytes, or false after an ERROR line.
bool fetch(_vtensor_* t, _vtensor_* bias, int t_layout, uint8_t** td, uint8_t** bd) {
  if (!t || !bias || t->n <= 0 || t->c <= 0 || t->h <= 0 || t->w <= 0) {
    ZLOG(ZEST_LOG_ERROR, "no bias added: tensor %p, bias %p", (const void*)t, (const void*)bias);
    return false;
  }
  if (bias->count() < t->c) {
    ZLOG(ZEST_LOG_ERROR, "bias has %d values for %d channels", bias->count(), t->c);
    return false;
  }
  *td = t->u8_data(t_layout, false);
  *bd = *td ? bias->u8_data(LAYOUT_NCHW, false) : nullptr;
  return *td && *bd;
}

}  // namespace

int32_t add_u8_inplace(_vtensor_* t, _vtensor_* bias) {
  uint8_t* td = nullptr;
  uint8_t* bd = nullptr;
  if (!fetch(t, bias, LAYOUT_NHWC, &td, &bd)) return ERR_CORE_PARAM;
  // The pixel count is formed in 64 bits so that n * h * w cannot overflow int.
  add_u8_bias_nhwc(td, bd, int64_t(t->n) * t->h * t->w, t->c, t->next_zero_point);
  return 0;
}

int32_t add_u8_per_channel(_vtensor_* t, _vtensor_* bias) {
  uint8_t* td = nullptr;
  uint8_t* bd = nullptr;
  if (!fetch(t, bias, LAYOUT_NCHW, &td, &bd)) return ERR_CORE_PARAM;
  add_u8_bias_nchw(td, bd, t->n, t->c, int64_t(t->h) * t->w, t->next_zero_point);
  return 0;
}
