// The convolution kernels' argument records, passed by value: byte layouts
// the program's structs mirror, gaps included.
#pragma once

#include <cstddef>
#include <cstdint>

// The field order and the unused0/unused1 gaps fix the offsets the asserts below check; relu is
// 16-bit here, while the other two records use int32.
struct RGB_CONV_ARGS {
  uint16_t in_c4;
  uint16_t kernel_w;
  uint16_t kernel_h;
  uint16_t pad_w;
  uint16_t pad_h;
  uint16_t stride_w;
  uint16_t stride_h;
  uint16_t out_w;
  uint16_t relu;
  uint16_t unused0;
  float relu_max;
  uint16_t fusion_mode;
  uint16_t unused1;
};
// These asserts stop the build if a field is moved or padding changes, because the record is
// passed to the kernel by value as raw bytes.
static_assert(sizeof(RGB_CONV_ARGS) == 28, "RGB_CONV_ARGS is 28 bytes");
static_assert(offsetof(RGB_CONV_ARGS, relu) == 16, "relu at 16");
static_assert(offsetof(RGB_CONV_ARGS, relu_max) == 20, "relu_max at 20");
static_assert(offsetof(RGB_CONV_ARGS, fusion_mode) == 24, "fusion_mode at 24");

// The channel fields come first and unused0 pushes kernel_w to offset 8, ahead of the window
// fields that set_window fills.
struct COMPACT_CONV_ARGS {
  uint16_t in_c4;
  uint16_t out_c4;
  uint16_t out_w;
  uint16_t unused0;
  uint16_t kernel_w;
  uint16_t kernel_h;
  uint16_t pad_w;
  uint16_t pad_h;
  uint16_t stride_w;
  uint16_t stride_h;
  int32_t relu;
  float relu_max;
  uint16_t fusion_mode;
  uint16_t unused1;
};
static_assert(sizeof(COMPACT_CONV_ARGS) == 32, "COMPACT_CONV_ARGS is 32 bytes");
static_assert(offsetof(COMPACT_CONV_ARGS, kernel_w) == 8, "kernel_w at 8");
static_assert(offsetof(COMPACT_CONV_ARGS, relu) == 20, "relu at 20");
static_assert(offsetof(COMPACT_CONV_ARGS, relu_max) == 24, "relu_max at 24");
static_assert(offsetof(COMPACT_CONV_ARGS, fusion_mode) == 28, "fusion_mode at 28");

// This record has no window fields; the kernels that take it have their window and stride fixed in
// the kernel itself.
struct SPECIAL_COMPACT_CONV_ARGS {
  uint16_t in_c4;
  uint16_t out_c4;
  uint16_t out_w;
  uint16_t unused0;
  int32_t relu;
  float relu_max;
  uint16_t fusion_mode;
  uint16_t unused1;
};
static_assert(sizeof(SPECIAL_COMPACT_CONV_ARGS) == 20, "SPECIAL_COMPACT_CONV_ARGS is 20 bytes");
static_assert(offsetof(SPECIAL_COMPACT_CONV_ARGS, relu) == 8, "relu at 8");
static_assert(offsetof(SPECIAL_COMPACT_CONV_ARGS, relu_max) == 12, "relu_max at 12");
static_assert(offsetof(SPECIAL_COMPACT_CONV_ARGS, fusion_mode) == 16, "fusion_mode at 16");

// Fusion modes the host passes: the raw output only, or also the clipped
// value into output_relu.
constexpr uint16_t kFusionNone = 0xFFFF;
constexpr uint16_t kFusionActivation = 0;
