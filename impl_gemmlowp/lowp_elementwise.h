// What the element-wise entries of the gemmlowp backend share: per-channel
// requantisation tables and their element maps, and the shape check of a
// one-input operator.
#pragma once

#include <cstdint>

struct _vtensor_;
struct requant_params;

// One (multiplier, offset, shift) per channel, held in the calling thread's
// scratch until the next operator.
struct lowp_channel_params {
  int32_t* mult;
  int32_t* offset;
  int32_t* shift;

  void set(int k, const requant_params& q);
};

// Room for `channels` entries; false when it cannot be had.
bool lowp_channel_params_alloc(int channels, lowp_channel_params* p);

// dst = clamp((offset[k] + mult[k] * src) >> shift[k], 0, 255) for channel k:
// planar (n images of c planes) and interleaved (pixels of c channels).
void lowp_map_planes(const uint8_t* src, uint8_t* dst, int n, int c, int64_t plane,
                     const lowp_channel_params& p);
void lowp_map_pixels(const uint8_t* src, uint8_t* dst, int64_t pixels, int c, const lowp_channel_params& p);

// The output's bytes from the input's through p in `layout` (planar for
// NCHW, interleaved otherwise), then the output's pending quantisation made
// current. ERR_LOWP_PARAM after an ERROR line under `source` when either
// buffer cannot be had; 0 otherwise.
int lowp_map_channels(const char* source, const char* name, _vtensor_* in, _vtensor_* out, int layout,
                      const lowp_channel_params& p);

// Input and output present, with a shape, and of equal dims; `same_ok` allows
// one tensor as both. An ERROR line otherwise.
bool lowp_unary_shapes(const char* source, const char* name, const _vtensor_* in, const _vtensor_* out,
                       bool same_ok);

// A tensor of at least `count` values (parameter tables); an ERROR line otherwise.
bool lowp_param_count(const char* source, const char* name, const _vtensor_* t, int count, const char* what);
