/*
 * Builds per-channel requantisation tables in thread scratch and applies them to uint8 tensors.
 * lowp_channel_params_alloc carves three int32 arrays out of one scratch block, set fills channel
 * k, and lowp_map_channels runs the planar or interleaved map that the layout selects, then makes
 * the output's pending quantisation current. The shape and table-size checks log an ERROR line and
 * return false.
 */
#include "lowp_elementwise.h"

#include "lowp_common.h"
#include "lowp_fit.h"
#include "lowp_scratch.h"
#include "op_entry.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "zest_log.h"

bool lowp_channel_params_alloc(int channels, lowp_channel_params* p) {
  if (channels < 0) return false;
  // One block holds mult, offset and shift back to back, and the +1 keeps the request non-zero for
  // 0 channels. For example, 4 channels ask for 15 int32s, with offset at block+4 and shift at
  // block+8.
  auto* block =
      static_cast<int32_t*>(lowp_thread_scratch(3 * sizeof(int32_t) * (static_cast<size_t>(channels) + 1)));
  if (!block) return false;
  *p = lowp_channel_params{block, block + channels, block + 2 * static_cast<size_t>(channels)};
  return true;
}

void lowp_channel_params::set(int k, const requant_params& q) {
  mult[k] = q.mult;
  offset[k] = q.offset;
  shift[k] = q.shift;
}

void lowp_map_planes(const uint8_t* src, uint8_t* dst, int n, int c, int64_t plane,
                     const lowp_channel_params& p) {
  for (int b = 0; b < n; ++b) {
    for (int k = 0; k < c; ++k) {
      // Each (image, channel) plane is contiguous in NCHW, so each plane takes one requantize_u8
      // call with that channel's parameters.
      const int64_t at = (static_cast<int64_t>(b) * c + k) * plane;
      requantize_u8(src + at, dst + at, static_cast<int>(plane), p.mult[k], p.offset[k], p.shift[k]);
    }
  }
}

void lowp_map_pixels(const uint8_t* src, uint8_t* dst, int64_t pixels, int c, const lowp_channel_params& p) {
  for (int64_t i = 0; i < pixels; ++i) {
    const uint8_t* s = src + i * c;
    uint8_t* d = dst + i * c;
    for (int k = 0; k < c; ++k) {
      // offset + mult * x is formed in uint32, so it wraps rather than overflows before
      // lowp_narrow shifts and clamps it.
      d[k] = lowp_narrow(static_cast<uint32_t>(p.offset[k]) + static_cast<uint32_t>(p.mult[k]) * s[k],
                         p.shift[k]);
    }
  }
}

int lowp_map_channels(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout,
                      const lowp_channel_params& p) {
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(source, name, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  if (layout == LAYOUT_NCHW) {
    lowp_map_planes(src, dst, in->n, in->c, in->plane(), p);
  } else {
    lowp_map_pixels(src, dst, static_cast<int64_t>(in->n) * in->plane(), in->c, p);
  }
  out->apply_next_quant();
  return 0;
}

bool lowp_unary_shapes(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out,
                       bool same_ok) {
  // One tensor as both needs only a shape; without one, the call falls through to the generic
  // error line.
  if (same_ok && in && in == out) {
    if (op_has_shape(in)) return true;
  } else if (op_pair_usable(source, name, in, out)) {
    if (lowp_same_dims(in, out)) return true;
    // A dims mismatch logs through op_shape_mismatch and skips the generic line.
    op_shape_mismatch(source, name, in, out, 0, ERR_LOWP_PARAM);
    return false;
  }
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: no usable input and output",
           lowp_layer(name));
  return false;
}

bool lowp_param_count(const char* source, const char* name, const _vtensor_* t, int count, const char* what) {
  // checked_count decides the result, while the log reports count(), or 0 for a null tensor.
  if (t && t->checked_count() >= count) return true;
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: %s holds %d values, %d needed",
           lowp_layer(name), what, t ? t->count() : 0, count);
  return false;
}
