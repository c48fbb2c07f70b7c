// Weight packers: filters re-laid so that the vector kernels read every
// weight they need in one forward sweep. Plain copies.
#include "copt_conv.h"

namespace {

// Groups of 4 filters of `taps` taps on 3 channels: per tap the 3 channels
// of each filter in turn.
void pack_ch3_V4(const float* src, float* dst, int c_out, int taps) {
  for (int o = 0; o < c_out; o += 4) {
    for (int p = 0; p < taps; ++p) {
      for (int j = 0; j < 4; ++j) {
        const float* f = src + (int64_t(o + j) * taps + p) * 3;
        *dst++ = f[0];
        *dst++ = f[1];
        *dst++ = f[2];
      }
    }
  }
}

}  // namespace

void pack_weights_3x3_ch3_V4(const float* src, float* dst, int c_out) { pack_ch3_V4(src, dst, c_out, 9); }

void pack_weights_5x5_ch3_V4(const float* src, float* dst, int c_out) { pack_ch3_V4(src, dst, c_out, 25); }

void pack_weights_V8(const float* src, float* dst, int kw, int kh, int c_w, int c_out) {
  const int64_t k = int64_t(kh) * kw * c_w;
  for (int o = 0; o < c_out; o += 8) {
    for (int64_t i = 0; i < k; ++i) {
      for (int j = 0; j < 8; ++j) *dst++ = src[(o + j) * k + i];
    }
  }
}

void pack_weights_3x3_V8(const float* src, float* dst, int kw, int kh, int c_w, int c_out) {
  const int64_t k = int64_t(kh) * kw * c_w;
  for (int o = 0; o < c_out; o += 8) {
    float* group = dst + int64_t(o) * k;
    for (int ky = 0; ky < kh; ++ky) {
      for (int cb = 0; cb < c_w / 4; ++cb) {
        for (int kx = 0; kx < kw; ++kx) {
          for (int ci = 0; ci < 4; ++ci) {
            for (int j = 0; j < 8; ++j) {
              *group++ = src[(o + j) * k + (int64_t(ky) * kw + kx) * c_w + 4 * cb + ci];
            }
          }
        }
      }
    }
  }
}
