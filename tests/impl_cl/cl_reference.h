// Float references of the GPU operators' own definitions, on NHWC data of
// one image, and the comparison the GPU tests use: fp16 results against a
// double reference computed on fp16-rounded inputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace cltest {

struct Image {
  int c = 0, h = 0, w = 0;
  std::vector<double> v;
  Image() = default;
  Image(int c_, int h_, int w_) : c(c_), h(h_), w(w_), v(static_cast<size_t>(c_) * h_ * w_, 0.0) {}
  Image(int c_, int h_, int w_, const std::vector<float>& f) : c(c_), h(h_), w(w_), v(f.begin(), f.end()) {}
  double& at(int y, int x, int k) { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
  double at(int y, int x, int k) const { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
  // Zero outside the image (the device's border).
  double get(int y, int x, int k) const { return y < 0 || x < 0 || y >= h || x >= w ? 0.0 : at(y, x, k); }
};

// Convolution as the GPU computes it: only the top and left pads shift the
// window, the output size is the caller's, no dilation. Weights NCHW
// (general [N][C][KH][KW], depthwise [N][1][KH][KW]); `sumabs` receives the
// sum of |x * w| per output for the error bound.
inline Image conv_reference(const Image& in, int out_c, int out_h, int out_w,
                            const std::vector<float>& weights, const std::vector<float>* bias, int kh, int kw,
                            int pad_top, int pad_left, int stride_h, int stride_w, bool depthwise,
                            Image* sumabs) {
  Image out(out_c, out_h, out_w);
  *sumabs = Image(out_c, out_h, out_w);
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      for (int o = 0; o < out_c; ++o) {
        double acc = bias ? (*bias)[o] : 0.0, mag = std::fabs(acc);
        const int channels = depthwise ? 1 : in.c;
        for (int ci = 0; ci < channels; ++ci) {
          const int k = depthwise ? o : ci;
          for (int ky = 0; ky < kh; ++ky) {
            for (int kx = 0; kx < kw; ++kx) {
              const double wv = weights[((static_cast<size_t>(o) * channels + ci) * kh + ky) * kw + kx];
              const double p = in.get(y * stride_h - pad_top + ky, x * stride_w - pad_left + kx, k) * wv;
              acc += p;
              mag += std::fabs(p);
            }
          }
        }
        out.at(y, x, o) = acc;
        sumabs->at(y, x, o) = mag;
      }
    }
  }
  return out;
}

// relu with an upper clip only for a positive maximum.
inline double activation(double v, double max) {
  v = std::max(v, 0.0);
  return max > 0 ? std::min(v, max) : v;
}

// Every value of `got` (fp16 results) within 2^-10 relative of `want`, plus
// `slack` times the magnitude of the summed terms for accumulation.
inline void expect_close(const std::vector<float>& got, const Image& want, const Image* sumabs = nullptr,
                         double slack = 1e-5) {
  ASSERT_EQ(got.size(), want.v.size());
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double ref = want.v[i];
    const double tol = std::ldexp(std::fabs(ref), -10) + (sumabs ? slack * sumabs->v[i] : 0.0) + 6e-8;
    if (!(std::fabs(got[i] - ref) <= tol)) {
      ADD_FAILURE() << "element " << i << " (pixel " << i / want.c << ", channel " << i % want.c << "): got "
                    << got[i] << ", want " << ref << " within " << tol;
      if (++reported == 5) return;
    }
  }
}

inline void expect_exact(const std::vector<float>& got, const Image& want) {
  ASSERT_EQ(got.size(), want.v.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(static_cast<double>(got[i]), want.v[i])
        << "element " << i << " (pixel " << i / want.c << ", channel " << i % want.c << ")";
  }
}

}  // namespace cltest
