// Parameters of the legacy scale stage that the inner product and the
// deconvolutions requantise with: ((acc + offset) * mult + rounding) >> shift.
#pragma once

#include <cstdint>

#include "lowp_gemm.h"

struct _vtensor_;

// From the real multiplier r = s_in * s_w / s_out and the output zero point's
// low byte: the largest shift (12..26) whose multiplier still leaves eight
// times the output range inside 32 bits. A multiplier that is 0 even at shift
// 26 (r below about 2^-26) gives (0, 0, 0): the stage then yields 0 for every
// accumulator, and the operators write the zero point instead.
// r outside (0, LOWP_LEGACY_MAX_MULTIPLIER), where r * 2^26 would not fit the
// unsigned 32-bit multiplier, also gives (0, 0, 0); operators refuse such r.
lowp_legacy_scale lowp_legacy_params(float r, int32_t z8);

constexpr float LOWP_LEGACY_MAX_MULTIPLIER = 64.0f;

// The stage of a layer: r = weight scale * input scale / output pending
// scale in single precision and the output's pending zero point. False after
// an ERROR line under `source` when a zero point is no code or r is outside
// (0, LOWP_LEGACY_MAX_MULTIPLIER).
bool lowp_legacy_stage(const char* source, const char* name, const _vtensor_* in, const _vtensor_* weight,
                       const _vtensor_* out, lowp_legacy_scale* q);

// A legacy layer's buffers: the output's for writing, then the input's and
// the weight's in `layout`, and the bias's codes (NCHW) when `bias` is given.
struct lowp_legacy_buffers {
  uint8_t* dst = nullptr;
  const uint8_t* src = nullptr;
  const uint8_t* w = nullptr;
  const uint8_t* b = nullptr;
};
// False after "<layer>: no data for the <what>" under `source` when one
// cannot be had.
bool lowp_legacy_fetch(const char* source, const char* layer, const char* what, _vtensor_* in, _vtensor_* out,
                       _vtensor_* weight, _vtensor_* bias, int layout, lowp_legacy_buffers* d);

// Adds the bias codes to the output in `layout`: n images of c channels at
// `pixels` positions each, in the output's pending zero point z_out.
void lowp_legacy_add_bias(int layout, uint8_t* dst, const uint8_t* b, int n, int c, int64_t pixels,
                          int32_t z_out);
