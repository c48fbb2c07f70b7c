// The byte-moving kernels under the shared uint8 layout operators
// (qlayout_ops.h), on raw buffers plus a small geometry record. They trust
// the record: the operator entries check it against the tensors first.
#pragma once

#include <cstdint>

// Sizes of a 4-D tensor in the record's order, whatever its layout.
struct qlayout_dims {
  int64_t n, c, h, w;
  int64_t at(int axis) const { return axis == 0 ? n : axis == 1 ? c : axis == 2 ? h : w; }
};

// Depth-to-space / space-to-depth with block size `block`, interleaved
// (NHWC): the deep tensor has batch x deep_h x deep_w pixels of
// block * block * space_c channels, the spatial one block times the rows and
// columns of space_c channels; deep pixel (y, x), channel block i*block + j
// is spatial pixel (y*block + i, x*block + j).
struct space_depth_geometry {
  int64_t batch, deep_h, deep_w, space_c, block;
};
void depth_to_space_u8_nhwc(const uint8_t* deep, uint8_t* space, const space_depth_geometry& g);
void space_to_depth_u8_nhwc(const uint8_t* space, uint8_t* deep, const space_depth_geometry& g);

// Constant pad: output element (b, k, y, x) is input element (b, k, y, x)
// minus `before` where that lies in the input, `fill` everywhere else.
struct pad_geometry {
  qlayout_dims in, out;
  int64_t before[4];  // n, c, h, w
};
void pad_u8_nchw(const uint8_t* src, uint8_t* dst, const pad_geometry& g, uint8_t fill);
void pad_u8_nhwc(const uint8_t* src, uint8_t* dst, const pad_geometry& g, uint8_t fill);

// Channel shuffle of c = group * q channels: output channel j*group + i
// takes input channel i*q + j. `pixels` runs of c bytes (NHWC), or n images
// of c planes of `plane` bytes (NCHW).
void shuffle_channels_u8_nhwc(const uint8_t* src, uint8_t* dst, int64_t pixels, int64_t c, int64_t group);
void shuffle_channels_u8_nchw(const uint8_t* src, uint8_t* dst, int64_t n, int64_t c, int64_t plane,
                              int64_t group);

// One output of a split: `out` receives the slab of `in` that starts at
// `offset` along `axis` (0 n, 1 c, 2 h, 3 w) and has out's extent there.
struct slab_geometry {
  qlayout_dims in, out;
  int axis;
  int64_t offset;
};
void copy_slab_u8_nchw(const uint8_t* src, uint8_t* dst, const slab_geometry& g);
void copy_slab_u8_nhwc(const uint8_t* src, uint8_t* dst, const slab_geometry& g);
