// NHWC images of doubles for the small references of the GPU tests (the
// shared ones of tests/support serve convolution, pooling and resizing), and
// the comparison the GPU tests use: fp16 results against a double reference
// computed on fp16-rounded inputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cltest {

struct Image {
  int c = 0, h = 0, w = 0;
  std::vector<double> v;
  Image() = default;
  Image(int c_, int h_, int w_) : c(c_), h(h_), w(w_), v(static_cast<size_t>(c_) * h_ * w_, 0.0) {}
  Image(int c_, int h_, int w_, const std::vector<float>& f) : c(c_), h(h_), w(w_), v(f.begin(), f.end()) {}
  Image(int c_, int h_, int w_, std::vector<double> d) : c(c_), h(h_), w(w_), v(std::move(d)) {}
  double& at(int y, int x, int k) { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
  double at(int y, int x, int k) const { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
  // Zero outside the image (the device's border).
  double get(int y, int x, int k) const { return y < 0 || x < 0 || y >= h || x >= w ? 0.0 : at(y, x, k); }
};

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
