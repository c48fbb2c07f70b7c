/*
 * Resizes every (image, channel) plane by bilinear interpolation in double precision, with one
 * template serving both the float and the uint8 entry points. For each output pixel, sample_of
 * turns the output row and the output column into two input indices and a weight. The four
 * neighbours are read through layout_offset in the caller's layout, and the result is written at
 * the same layout's offset in an output shaped n x c x out_h x out_w.
 */
#include "ref_resize.h"

#include <cmath>

namespace testsupport {

namespace {

struct sample {
  int i0, i1;
  double frac;  // weight of i1
};

sample sample_of(int o, int in, int out, bool align_corners) {
  double s = 0;
  if (out > 1) s = align_corners ? double(in - 1) / (out - 1) : double(in) / out;
  const double f = o * s;
  // Example: in 4, out 8 without align-corners gives s 0.5; o 7 gives f 3.5 and i0 3, and i1 stays
  // 3 because 3 is the last index, so both weights fall on row 3.
  const int i0 = int(std::trunc(f));
  return {i0, i0 < in - 1 ? i0 + 1 : i0, f - i0};
}

template <typename T>
std::vector<double> bilinear(const T* in, const shape4& is, int out_h, int out_w, int layout,
                             bool align_corners) {
  const shape4 os{is.n, is.c, out_h, out_w};
  std::vector<double> out(os.count());
  for (int b = 0; b < is.n; ++b)
    for (int k = 0; k < is.c; ++k)
      for (int oy = 0; oy < out_h; ++oy) {
        const sample sy = sample_of(oy, is.h, out_h, align_corners);
        for (int ox = 0; ox < out_w; ++ox) {
          const sample sx = sample_of(ox, is.w, out_w, align_corners);
          auto at = [&](int y, int x) { return double(in[layout_offset(layout, is, b, k, y, x)]); };
          // Rows are blended first, then the two row results are blended by the row weight.
          const double top = at(sy.i0, sx.i0) * (1 - sx.frac) + at(sy.i0, sx.i1) * sx.frac;
          const double bottom = at(sy.i1, sx.i0) * (1 - sx.frac) + at(sy.i1, sx.i1) * sx.frac;
          out[layout_offset(layout, os, b, k, oy, ox)] = top * (1 - sy.frac) + bottom * sy.frac;
        }
      }
  return out;
}

}  // namespace

std::vector<double> bilinear_ref(const float* in, const shape4& in_shape, int out_h, int out_w, int layout,
                                 bool align_corners) {
  return bilinear(in, in_shape, out_h, out_w, layout, align_corners);
}

std::vector<double> bilinear_ref(const uint8_t* in, const shape4& in_shape, int out_h, int out_w, int layout,
                                 bool align_corners) {
  return bilinear(in, in_shape, out_h, out_w, layout, align_corners);
}

}  // namespace testsupport
