// Register blocks and helpers shared by the float convolution kernels.
#pragma once

#include <cstdint>

#include "copt_launch.h"
#include "copt_simd.h"

// 4 output pixels x 8 output channels in eight accumulators: each step adds
// one input channel's value of each pixel times that channel's 8 weights.
struct copt_block4x8 {
  float32x4_t a0l, a0h, a1l, a1h, a2l, a2h, a3l, a3h;

  void init(const float* bias) {
    a0l = a1l = a2l = a3l = vld1q_f32(bias);
    a0h = a1h = a2h = a3h = vld1q_f32(bias + 4);
  }
  void mac(const float* w8, float x0, float x1, float x2, float x3) {
    const float32x4_t wl = vld1q_f32(w8);
    const float32x4_t wh = vld1q_f32(w8 + 4);
    float32x4_t v = vdupq_n_f32(x0);
    a0l = vfmaq_f32(a0l, wl, v);
    a0h = vfmaq_f32(a0h, wh, v);
    v = vdupq_n_f32(x1);
    a1l = vfmaq_f32(a1l, wl, v);
    a1h = vfmaq_f32(a1h, wh, v);
    v = vdupq_n_f32(x2);
    a2l = vfmaq_f32(a2l, wl, v);
    a2h = vfmaq_f32(a2h, wh, v);
    v = vdupq_n_f32(x3);
    a3l = vfmaq_f32(a3l, wl, v);
    a3h = vfmaq_f32(a3h, wh, v);
  }
  // Four consecutive input values of each pixel (x0..x3: pixels 0 to 3),
  // value j's 8 weights at w8 + 8 * j: the same fused multiply-adds in the
  // same order as four mac() calls, from one load per pixel.
  void mac4(const float* w8, float32x4_t x0, float32x4_t x1, float32x4_t x2, float32x4_t x3) {
    lane<0>(w8, x0, x1, x2, x3);
    lane<1>(w8 + 8, x0, x1, x2, x3);
    lane<2>(w8 + 16, x0, x1, x2, x3);
    lane<3>(w8 + 24, x0, x1, x2, x3);
  }
  template <int J>
  void lane(const float* w8, float32x4_t x0, float32x4_t x1, float32x4_t x2, float32x4_t x3) {
    const float32x4_t wl = vld1q_f32(w8);
    const float32x4_t wh = vld1q_f32(w8 + 4);
    // A broadcast lane, not the by-lane intrinsic: the stand-in's by-lane
    // form rounds twice where the instruction rounds once.
    float32x4_t v = vdupq_laneq_f32(x0, J);
    a0l = vfmaq_f32(a0l, wl, v);
    a0h = vfmaq_f32(a0h, wh, v);
    v = vdupq_laneq_f32(x1, J);
    a1l = vfmaq_f32(a1l, wl, v);
    a1h = vfmaq_f32(a1h, wh, v);
    v = vdupq_laneq_f32(x2, J);
    a2l = vfmaq_f32(a2l, wl, v);
    a2h = vfmaq_f32(a2h, wh, v);
    v = vdupq_laneq_f32(x3, J);
    a3l = vfmaq_f32(a3l, wl, v);
    a3h = vfmaq_f32(a3h, wh, v);
  }
  // Pixel j's 8 channels go to out + j * pitch.
  void store(float* out, int64_t pitch, const copt_clamp& c) const {
    vst1q_f32(out, copt_vclamp(a0l, c));
    vst1q_f32(out + 4, copt_vclamp(a0h, c));
    vst1q_f32(out + pitch, copt_vclamp(a1l, c));
    vst1q_f32(out + pitch + 4, copt_vclamp(a1h, c));
    vst1q_f32(out + 2 * pitch, copt_vclamp(a2l, c));
    vst1q_f32(out + 2 * pitch + 4, copt_vclamp(a2h, c));
    vst1q_f32(out + 3 * pitch, copt_vclamp(a3l, c));
    vst1q_f32(out + 3 * pitch + 4, copt_vclamp(a3h, c));
  }
};

// k padded rows of one NHWC image, kept from one output row to the next: a
// window that moves down reuses the rows it already holds and pads only the
// new ones. Rows outside the image are zero rows.
class copt_row_window {
 public:
  // `area` holds k rows of (pad_left + in_w + pad_right) * c floats; k <= 5.
  copt_row_window(float* area, int k, const float* image, int in_h, int in_w, int c, int pad_left,
                  int pad_right);
  // Window rows are input rows first .. first + k - 1.
  void move_to(int first);
  const float* row(int i) const { return rows_[i]; }
  int64_t row_floats() const { return row_floats_; }

 private:
  static constexpr int kMaxRows = 5;
  static constexpr int kNone = INT32_MIN;
  void fill(float* dst, int y) const;

  int k_;
  const float* image_;
  int in_h_, in_w_, c_, pad_left_, pad_right_;
  int64_t row_floats_;
  float* buffers_[kMaxRows];
  int held_[kMaxRows];  // input row each buffer holds
  const float* rows_[kMaxRows];
};
