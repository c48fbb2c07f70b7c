// The window record both pooling kernels take by value: 16 bytes, 16-bit
// fields, the pads negated as offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry.h"
#include "opp_params.h"

struct POOLING_MAX_ARGS {
  uint16_t in_w;
  uint16_t in_h;
  uint16_t kernel_w;
  uint16_t kernel_h;
  uint16_t stride_w;
  uint16_t stride_h;
  int16_t offset_w;
  int16_t offset_h;
};
static_assert(sizeof(POOLING_MAX_ARGS) == 16, "the kernels read a 16-byte record");
static_assert(offsetof(POOLING_MAX_ARGS, stride_w) == 8, "strides at 8");
static_assert(offsetof(POOLING_MAX_ARGS, offset_w) == 12, "offsets at 12");

// True when the pooling is one the kernels read and its window and input
// sizes fit the record's fields (the kernels would otherwise pool a
// truncated window).
inline bool pooling_args_fit(const pool_geometry& g) {
  return g.fields_ok() && g.kernel_h <= 65535 && g.kernel_w <= 65535 && g.stride_h <= 65535 &&
         g.stride_w <= 65535 && g.pad_top <= 32768 && g.pad_left <= 32768 && g.in_w <= 65535 &&
         g.in_h <= 65535;
}

inline POOLING_MAX_ARGS pooling_args_of(int in_w, int in_h, int kernel_w, int kernel_h, int stride_w,
                                        int stride_h, int pad_w, int pad_h) {
  POOLING_MAX_ARGS a;
  a.in_w = static_cast<uint16_t>(in_w);
  a.in_h = static_cast<uint16_t>(in_h);
  a.kernel_w = static_cast<uint16_t>(kernel_w);
  a.kernel_h = static_cast<uint16_t>(kernel_h);
  a.stride_w = static_cast<uint16_t>(stride_w);
  a.stride_h = static_cast<uint16_t>(stride_h);
  a.offset_w = static_cast<int16_t>(-pad_w);
  a.offset_h = static_cast<int16_t>(-pad_h);
  return a;
}
