// Pieces the detection operators share: box decoding against a reference
// box, claiming a float output for a new number of rows, and the refusal.
#pragma once

#include <cmath>
#include <cstdint>

#include "zest_log.h"

struct _vtensor_;

struct lowp_box {
  float y1, x1, y2, x2;
};

// Decodes deltas (dy, dx, dh, dw) against `ref` with the scales 0.1 (centre)
// and 0.2 (size), clips to [0, image_h] x [0, image_w], and tells whether both
// sides reach min_size (a NaN side does not).
inline bool lowp_decode_box(const float* ref, const float* d, float image_h, float image_w, float min_size,
                            lowp_box* out) {
  const float ha = ref[2] - ref[0], wa = ref[3] - ref[1];
  const float cy = std::fmaf(ha, std::fmaf(0.1f, d[0], 0.5f), ref[0]);
  const float cx = std::fmaf(wa, std::fmaf(0.1f, d[1], 0.5f), ref[1]);
  const float ey = 0.5f * std::exp(0.2f * d[2]);
  const float ex = std::exp(0.2f * d[3]);
  const float half_w = 0.5f * wa;
  auto clip = [](float v, float bound) {
    if (v < 0.0f) v = 0.0f;
    if (v > bound) v = bound;
    return v;
  };
  out->y1 = clip(std::fmaf(-ey, ha, cy), image_h);
  out->y2 = clip(std::fmaf(ey, ha, cy), image_h);
  out->x1 = clip(std::fmaf(-half_w, ex, cx), image_w);
  out->x2 = clip(std::fmaf(half_w, ex, cx), image_w);
  return min_size <= out->x2 - out->x1 && min_size <= out->y2 - out->y1;
}

// Sets t's n to `rows` and returns its float NHWC buffer for writing. A
// buffer held for another row count is given back first, so a buffer is
// never written past its end when the count grows; NULL when none can be had.
float* lowp_float_rows(_vtensor_* t, int rows);

// Logs "<layer>: <what>, ErrorCode = 0x..." under `source` and returns
// ERR_LOWP_PARAM.
int32_t lowp_detect_refuse(const char* source, const char* layer, const char* what);

// The result of a shared operator as its quantised-backend entry reports it:
// a refusal carries that backend's own parameter code.
inline int32_t qopt_code(int32_t result) { return result == ERR_LOWP_PARAM ? ERR_QOPT_PARAM : result; }
