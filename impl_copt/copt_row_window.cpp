/*
 * Holds k padded image rows in k buffers cut from one caller-given area; move_to slides the
 * window, padding only rows that no buffer already holds, and rows outside the image are zeros.
 */
#include <cstring>

#include "copt_conv_kernel.h"
#include "half.h"

copt_row_window::copt_row_window(float* area, int k, const float* image, int in_h, int in_w, int c,
                                 int pad_left, int pad_right)
    : k_(k),
      image_(image),
      in_h_(in_h),
      in_w_(in_w),
      c_(c),
      pad_left_(pad_left),
      pad_right_(pad_right),
      row_floats_((int64_t(pad_left) + in_w + pad_right) * c) {
  for (int i = 0; i < k_; ++i) {
    // Buffers lie back to back, so area must hold k * row_floats_ floats.
    buffers_[i] = area + i * row_floats_;
    held_[i] = kNone;
    rows_[i] = buffers_[i];
  }
}

void copt_row_window::fill(float* dst, int y) const {
  if (y < 0 || y >= in_h_) {
    std::memset(dst, 0, static_cast<size_t>(row_floats_) * sizeof(float));
  } else {
    pad_row_f32(image_ + int64_t(y) * in_w_ * c_, dst, in_w_, c_, pad_left_, pad_right_);
  }
}

void copt_row_window::move_to(int first) {
  bool placed[kMaxRows] = {};
  bool used[kMaxRows] = {};
  for (int i = 0; i < k_; ++i) {
    for (int b = 0; b < k_; ++b) {
      if (!used[b] && held_[b] == first + i) {
        rows_[i] = buffers_[b];
        placed[i] = used[b] = true;
        break;
      }
    }
  }
  // E.g. k 3 holding rows 4, 5, 6, then move_to(5): rows 5 and 6 keep their buffers, and the
  // buffer that held 4 is refilled with row 7.
  for (int i = 0; i < k_; ++i) {
    if (placed[i]) continue;
    int b = 0;
    while (used[b]) ++b;
    fill(buffers_[b], first + i);
    held_[b] = first + i;
    rows_[i] = buffers_[b];
    used[b] = true;
  }
}
