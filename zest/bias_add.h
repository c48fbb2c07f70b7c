// Per-channel uint8 bias added in place to a uint8 tensor: t = clamp(t +
// bias[k] - zero point of t's pending quantisation, 0, 255).
#pragma once

#include <cstdint>

struct _vtensor_;

// t in NHWC, bias: the first c bytes (NCHW). 0, or ERR_CORE_PARAM after an
// ERROR line with t unchanged when a tensor is missing or empty, the bias is
// shorter than the channel count or a buffer cannot be had.
int32_t add_u8_inplace(_vtensor_* t, _vtensor_* bias);
// t in NCHW, one bias byte per channel plane; returns as add_u8_inplace.
int32_t add_u8_per_channel(_vtensor_* t, _vtensor_* bias);

// The kernels on raw buffers: `pixels` runs of c channels / n*c planes of
// `plane` bytes.
void add_u8_bias_nhwc(uint8_t* t, const uint8_t* bias, int64_t pixels, int c, int32_t zero_point);
void add_u8_bias_nchw(uint8_t* t, const uint8_t* bias, int n, int c, int64_t plane, int32_t zero_point);
