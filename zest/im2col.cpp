// im2col / col2im kernels. Per column-matrix row (NCHW) or per kernel row
// (NHWC) the range of grid columns whose taps fall inside the image is found
// once, so pad runs become fills and inside runs copies, whatever the pads.
#include "im2col.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quant.h"
#include "zest_neon.h"

namespace {

// Plain-int copy of the geometry fields the kernels read, made only after the spatial check
// passes.
struct geom {
  int ch, H, W, kh, kw, dh, dw, pad_t, pad_l, sh, sw, OH, OW;
};

// On failure g is left unset and every public kernel returns without writing.
bool make_geom(const conv_geometry& c, geom* g) {
  if (!im2col_geometry_ok(c)) return false;
  *g = geom{c.in_c,       c.in_h,       c.in_w,    c.kernel_h, c.kernel_w, c.dilation_h, c.dilation_w,
            c.pad_top, c.pad_left, c.stride_h, c.stride_w, c.out_h,    c.out_w};
  return true;
}

// Smallest i >= 0 with first + i*step >= 0.
int first_inside(long long first, int step) {
  // Ceiling division; for first -5 and step 2 this gives 3, since -5 + 3*2 = 1 is the first
  // non-negative tap.
  return first >= 0 ? 0 : static_cast<int>((-first + step - 1) / step);
}

// Grid columns [lo, hi) whose tap at image column ox*sw + x_off lies in 0..W-1.
void inside_range(long long x_off, int sw, int W, int OW, int* lo, int* hi) {
  long long l = first_inside(x_off, sw);
  // A negative W-1-x_off means the tap starts right of the last column, so no grid column is
  // inside.
  long long h = (W - 1 - x_off) < 0 ? 0 : (W - 1 - x_off) / sw + 1;
  // Both ends are capped at OW, and hi is raised to lo so an empty run never has negative length;
  // for example x_off -1, sw 2, W 5, OW 4 gives [1, 3).
  l = std::min<long long>(l, OW);
  h = std::min<long long>(h, OW);
  if (h < l) h = l;
  *lo = static_cast<int>(l);
  *hi = static_cast<int>(h);
}

template <typename T>
void im2col_nchw(const T* image, const geom& g, T* col, T pad) {
  const size_t OW = static_cast<size_t>(g.OW);
  T* dst = col;
  // Rows come out in the order c, kr, kc, each OH*OW long, matching the row index documented for
  // the NCHW matrix.
  for (int c = 0; c < g.ch; ++c) {
    const T* plane = image + static_cast<size_t>(c) * g.H * g.W;
    for (int kr = 0; kr < g.kh; ++kr) {
      for (int kc = 0; kc < g.kw; ++kc) {
        const long long x_off = static_cast<long long>(kc) * g.dw - g.pad_l;
        int lo, hi;
        inside_range(x_off, g.sw, g.W, g.OW, &lo, &hi);
        for (int oy = 0; oy < g.OH; ++oy, dst += OW) {
          const long long iy =
              static_cast<long long>(oy) * g.sh - g.pad_t + static_cast<long long>(kr) * g.dh;
          // The whole grid row lies in the vertical padding.
          if (iy < 0 || iy >= g.H) {
            std::fill(dst, dst + OW, pad);
            continue;
          }
          const T* src = plane + static_cast<size_t>(iy) * g.W;
          std::fill(dst, dst + lo, pad);
          if (g.sw == 1) {
            // With stride 1 the inside run is contiguous in the image; lo + x_off is non-negative
            // because of inside_range.
            if (hi > lo) std::memcpy(dst + lo, src + (lo + x_off), (hi - lo) * sizeof(T));
          } else {
            for (int ox = lo; ox < hi; ++ox) dst[ox] = src[static_cast<long long>(ox) * g.sw + x_off];
          }
          std::fill(dst + hi, dst + OW, pad);
        }
      }
    }
  }
}

// One kernel row of one NHWC grid point: kw taps of ch elements from image
// row `row` (nullptr when the row is outside), first tap at column ix0.
template <typename T>
T* nhwc_kernel_row(const T* row, const geom& g, long long ix0, T* dst, T pad) {
  const size_t ch = static_cast<size_t>(g.ch);
  if (!row) {
    std::fill(dst, dst + g.kw * ch, pad);
    return dst + g.kw * ch;
  }
  int lo, hi;
  // The same range search is reused with the dilation as step and kw as the grid, giving kernel
  // columns [lo, hi) that land inside the row.
  inside_range(ix0, g.dw, g.W, g.kw, &lo, &hi);
  std::fill(dst, dst + lo * ch, pad);
  dst += lo * ch;
  if (g.dw == 1) {
    const size_t n = (hi - lo) * ch;
    if (n) std::memcpy(dst, row + (ix0 + lo) * ch, n * sizeof(T));
    dst += n;
  } else {
    for (int kc = lo; kc < hi; ++kc, dst += ch)
      std::memcpy(dst, row + (ix0 + static_cast<long long>(kc) * g.dw) * ch, ch * sizeof(T));
  }
  std::fill(dst, dst + (g.kw - hi) * ch, pad);
  // Returns the position after the kw*ch written elements so callers can chain rows.
  return dst + (g.kw - hi) * ch;
}

template <typename T>
void im2col_nhwc_rows(const T* image, const geom& g, int row_begin, int row_end, T* col, T pad) {
  const size_t row_len = static_cast<size_t>(g.kh) * g.kw * g.ch;
  const size_t img_row = static_cast<size_t>(g.W) * g.ch;
  // Starts at row_begin's place in the whole matrix, so separate row ranges fill disjoint parts of
  // one buffer.
  T* dst = col + static_cast<size_t>(row_begin) * g.OW * row_len;
  for (int oy = row_begin; oy < row_end; ++oy) {
    const long long iy0 = static_cast<long long>(oy) * g.sh - g.pad_t;
    for (int ox = 0; ox < g.OW; ++ox) {
      const long long ix0 = static_cast<long long>(ox) * g.sw - g.pad_l;
      for (int kr = 0; kr < g.kh; ++kr) {
        const long long iy = iy0 + static_cast<long long>(kr) * g.dh;
        // nullptr tells nhwc_kernel_row to write a full pad run for this kernel row.
        const T* row = (iy >= 0 && iy < g.H) ? image + static_cast<size_t>(iy) * img_row : nullptr;
        dst = nhwc_kernel_row(row, g, ix0, dst, pad);
      }
    }
  }
}

inline uint8_t add_clamped(uint8_t im, uint8_t e, int zp) {
  // Image and entry both carry the zero point, so one zp is subtracted; for example image 130,
  // entry 140, zp 128 gives 142.
  const int v = static_cast<int>(im) + e - zp;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

template <typename T, typename Update>
void col2im_nchw(const T* col, const geom& g, T* image, Update update) {
  const T* src = col;
  for (int c = 0; c < g.ch; ++c) {
    T* plane = image + static_cast<size_t>(c) * g.H * g.W;
    for (int kr = 0; kr < g.kh; ++kr) {
      for (int kc = 0; kc < g.kw; ++kc) {
        const long long x_off = static_cast<long long>(kc) * g.dw - g.pad_l;
        int lo, hi;
        inside_range(x_off, g.sw, g.W, g.OW, &lo, &hi);
        // src advances by one grid row even for skipped rows, keeping the column matrix position
        // aligned.
        for (int oy = 0; oy < g.OH; ++oy, src += g.OW) {
          const long long iy =
              static_cast<long long>(oy) * g.sh - g.pad_t + static_cast<long long>(kr) * g.dh;
          // Contributions landing in the vertical padding are dropped.
          if (iy < 0 || iy >= g.H) continue;
          update(plane + static_cast<size_t>(iy) * g.W, src, x_off, lo, hi);
        }
      }
    }
  }
}

template <typename T, typename Add>
void col2im_nhwc(const T* col, const geom& g, T* image, Add add) {
  const size_t ch = static_cast<size_t>(g.ch);
  const T* src = col;
  for (int oy = 0; oy < g.OH; ++oy) {
    for (int ox = 0; ox < g.OW; ++ox) {
      for (int kr = 0; kr < g.kh; ++kr) {
        const long long iy = static_cast<long long>(oy) * g.sh - g.pad_t + static_cast<long long>(kr) * g.dh;
        for (int kc = 0; kc < g.kw; ++kc, src += ch) {
          const long long ix =
              static_cast<long long>(ox) * g.sw - g.pad_l + static_cast<long long>(kc) * g.dw;
          // Taps in the padding are skipped, but src still advances by ch through the kc loop.
          if (iy < 0 || iy >= g.H || ix < 0 || ix >= g.W) continue;
          T* px = image + (static_cast<size_t>(iy) * g.W + static_cast<size_t>(ix)) * ch;
          for (size_t k = 0; k < ch; ++k) px[k] = add(px[k], src[k]);
        }
      }
    }
  }
}

size_t image_size(const geom& g) { return static_cast<size_t>(g.ch) * g.H * g.W; }

}  // namespace

// Only the spatial check is applied; group, out_c and batch are not looked at.
bool im2col_geometry_ok(const conv_geometry& g) { return g.spatial_ok(); }

void im2col_u8_nchw(const uint8_t* image, const conv_geometry& geometry, uint8_t* col, uint8_t pad_value) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  im2col_nchw(image, g, col, pad_value);
}

void im2col_f32_nchw(const float* image, const conv_geometry& geometry, float* col) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  im2col_nchw(image, g, col, 0.0f);
}

void im2col_f16_nchw(const uint16_t* image, const conv_geometry& geometry, uint16_t* col, uint16_t pad_value) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  im2col_nchw(image, g, col, pad_value);
}

void im2col_u8_nhwc(const uint8_t* image, const conv_geometry& geometry, uint8_t* col, uint8_t pad_value) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  im2col_nhwc_rows(image, g, 0, g.OH, col, pad_value);
}

void im2col_f32_nhwc(const float* image, const conv_geometry& geometry, float* col) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  im2col_nhwc_rows(image, g, 0, g.OH, col, 0.0f);
}

void im2col_u8_nhwc_rows(const uint8_t* image, const conv_geometry& geometry, int row_begin, int row_end,
                         uint8_t* col, uint8_t pad_value) {
  // Every tap is tested against the image, so the pads need not be smaller
  // than the kernel; the lower pad only bounds the rows, so that a row range
  // past the grid cannot write past the matrix.
  geom g;
  // The NHWC kernels handle dilation, but this entry point refuses any dilation other than 1.
  if (geometry.dilation_h != 1 || geometry.dilation_w != 1 || !make_geom(geometry, &g)) return;
  // Capping at OH keeps a range past the grid from writing beyond the matrix.
  row_end = std::min(row_end, g.OH);
  if (row_begin < 0 || row_end <= row_begin) return;
  im2col_nhwc_rows(image, g, row_begin, row_end, col, pad_value);
}

void col2im_u8_nchw(_workspace_* /*ws*/, const uint8_t* col, const conv_geometry& geometry, uint8_t* image,
                    uint8_t zero_point) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  // The image starts at the zero point, the encoding of real 0.
  std::memset(image, zero_point, image_size(g));

  add_u8_strided_fn add8 = nullptr;
  // Only strides 1 to 4 have a vector adder; for other strides add8 stays null and every entry
  // takes the one-at-a-time path.
  switch (g.sw) {
    case 1:
      add8 = add_u8_strided_s1;
      break;
    case 2:
      add8 = add_u8_strided_s2;
      break;
    case 3:
      add8 = add_u8_strided_s3;
      break;
    case 4:
      add8 = add_u8_strided_s4;
      break;
    default:
      break;
  }
  const uint16x8_t zp8 = vdupq_n_u16(zero_point);
  const int zp = zero_point;
  // Bytes covered by one vector step of 8 entries.
  const long long span8 = 8LL * g.sw;

  col2im_nchw(col, g, image, [&](uint8_t* row, const uint8_t* src, long long x_off, int lo, int hi) {
    int ox = lo;
    while (ox < hi) {
      const long long ix = static_cast<long long>(ox) * g.sw + x_off;
      // The adder rewrites 8*sw bytes from ix; keep that span
      // strictly inside the row and the 8 entries inside this row
      // of the column matrix.
      if (add8 && ix >= 1 && ix + span8 < g.W && ox + 8 <= hi) {
        add8(row + ix, src + ox, zp8);
        ox += 8;
      } else {
        // Scalar path for run edges, entries near either end of the image row, and strides without
        // an adder.
        row[ix] = add_clamped(row[ix], src[ox], zp);
        ++ox;
      }
    }
  });
}

void col2im_f32_nchw(const float* col, const conv_geometry& geometry, float* image) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  // Accumulates, so the image must start at 0 before any contribution.
  std::fill(image, image + image_size(g), 0.0f);
  col2im_nchw(col, g, image, [&](float* row, const float* src, long long x_off, int lo, int hi) {
    for (int ox = lo; ox < hi; ++ox) row[static_cast<long long>(ox) * g.sw + x_off] += src[ox];
  });
}

void col2im_u8_nhwc(const uint8_t* col, const conv_geometry& geometry, uint8_t* image, uint8_t zero_point) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  std::memset(image, zero_point, image_size(g));
  const int zp = zero_point;
  // Clamps after each added contribution, in the grid-row, grid-column, kernel-row, kernel-column,
  // channel order of col2im_nhwc.
  col2im_nhwc(col, g, image, [zp](uint8_t im, uint8_t e) { return add_clamped(im, e, zp); });
}

void col2im_f32_nhwc(const float* col, const conv_geometry& geometry, float* image) {
  geom g;
  if (!make_geom(geometry, &g)) return;
  std::fill(image, image + image_size(g), 0.0f);
  col2im_nhwc(col, g, image, [](float im, float e) { return im + e; });
}
