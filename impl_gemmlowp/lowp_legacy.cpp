/*
 * Builds and applies the legacy scale stage. lowp_legacy_stage checks the zero points and the real
 * multiplier r = s_w*s_in/s_out, and lowp_legacy_params turns r into an integer multiplier, shift
 * and offset. lowp_legacy_fetch gets the uint8 buffers in the order output, input, weight, bias.
 * lowp_legacy_add_bias adds the uint8 bias per channel after the product.
 */
#include "lowp_legacy.h"

#include "bias_add.h"
#include "lowp_common.h"
#include "vtensor.h"
#include "zest_log.h"

namespace {

uint32_t truncated(float two_to_shift, float r) { return static_cast<uint32_t>(two_to_shift * r); }

// The product (mult * 8) * q, wrapped to 32 bits, is not negative.
bool fits(uint32_t mult, int64_t span, int shift) {
  // q approximates span/r in the current fixed point. The check asks whether 8*mult*q, taken in 32
  // bits, still stays non-negative.
  const int64_t q = (span << shift) / static_cast<int64_t>(mult);
  const uint32_t p = (mult * 8u) * static_cast<uint32_t>(static_cast<uint64_t>(q));
  return static_cast<int32_t>(p) >= 0;
}

}  // namespace

lowp_legacy_scale lowp_legacy_params(float r, int32_t z8) {
  if (!(r > 0.0f && r < LOWP_LEGACY_MAX_MULTIPLIER)) return lowp_legacy_scale{0, 0, 0};
  // The search starts at shift 12. If r*4096 truncates to 0, shifts 13..26 are tried until the
  // multiplier is nonzero, and all-zero gives the zero stage.
  int shift = 12;
  uint32_t mult = truncated(4096.0f, r);
  bool more = true;
  if (mult == 0) {
    for (shift = 13; shift <= 26; ++shift) {
      mult = truncated(static_cast<float>(int64_t{1} << shift), r);
      more = shift <= 25;
      if (mult != 0) break;
    }
    if (mult == 0) return lowp_legacy_scale{0, 0, 0};
  }
  const int64_t span = static_cast<int64_t>(z8) + 255;
  // The shift grows while fits holds, and never beyond 26. For example, r 0.5 and z8 0 stop at
  // shift 21 with mult 2^20, since 8*2^21*510 no longer fits.
  while (more && fits(mult, span, shift)) {
    ++shift;
    mult = truncated(static_cast<float>(int64_t{1} << shift), r);
    more = shift <= 25;
  }
  // offset is about z8/r, so offset*mult is close to z8 << shift, which adds the zero point after
  // the shift.
  const int64_t offset = (static_cast<int64_t>(z8) << shift) / static_cast<int64_t>(mult);
  return lowp_legacy_scale{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(offset))),
                           static_cast<int32_t>(mult), shift};
}

bool lowp_legacy_stage(const char* source, const char* name, const _vtensor_* in, const _vtensor_* weight,
                       const _vtensor_* out, lowp_legacy_scale* q) {
  const int32_t z_out = out->next_zero_point;
  // The divisor is the output's pending scale, the one the results will carry.
  const float r = weight->scale * in->scale / out->next_scale;
  if (!lowp_zero_point_ok(in->zero_point) || !lowp_zero_point_ok(weight->zero_point) ||
      !lowp_zero_point_ok(z_out) || !(r > 0.0f && r < LOWP_LEGACY_MAX_MULTIPLIER)) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
             "%s: unsupported quantisation, multiplier %g, zero points %d, %d, %d", lowp_layer(name), r,
             in->zero_point, weight->zero_point, z_out);
    return false;
  }
  *q = lowp_legacy_params(r, z_out & 255);
  return true;
}

bool lowp_legacy_fetch(const char* source, const char* layer, const char* what, _vtensor_* in, _vtensor_* out,
                       _vtensor_* weight, _vtensor_* bias, int layout, lowp_legacy_buffers* d) {
  // Each fetch runs only when the earlier ones succeeded. Any failure, including a missing bias,
  // gives the single error below.
  d->dst = out->u8_data(layout, true);
  d->src = d->dst ? in->u8_data(layout, false) : nullptr;
  d->w = d->src ? weight->u8_data(layout, false) : nullptr;
  // The bias is always fetched in NCHW order, one value per channel, whatever the layout.
  d->b = d->w && bias ? bias->u8_data(LAYOUT_NCHW, false) : nullptr;
  if (!d->w || (bias && !d->b)) {
    zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no data for the %s", layer, what);
    return false;
  }
  return true;
}

void lowp_legacy_add_bias(int layout, uint8_t* dst, const uint8_t* b, int n, int c, int64_t pixels,
                          int32_t z_out) {
  // NCHW adds per plane of pixels values, while NHWC treats the batch as n*pixels rows of c
  // channels.
  if (layout == LAYOUT_NCHW) {
    add_u8_bias_nchw(dst, b, n, c, pixels, z_out);
  } else {
    add_u8_bias_nhwc(dst, b, n * pixels, c, z_out);
  }
}
