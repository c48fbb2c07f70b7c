/*
 * Byte-level kernels that rearrange uint8 tensors: block-run copies for depth-to-space and
 * space-to-depth, row- or pixel-wise constant padding, channel shuffles and strided slab copies
 * for split. Depth-to-space and space-to-depth share one loop that enumerates matching runs; the
 * two differ only in which way the memcpy goes. Slab copies walk per-axis element strides built
 * for NCHW or NHWC, so a single loop serves both layouts. No kernel checks its geometry; sizes are
 * taken as given.
 */
#include "qlayout_kernels.h"

#include <cstddef>
#include <cstring>

namespace {

// Element strides of n, c, h, w.
struct strides {
  // at[a] is the element step for axis a in the n, c, h, w order of qlayout_dims, whatever the
  // memory layout.
  int64_t at[4];
};

strides nchw_strides(const qlayout_dims& d) { return {{d.c * d.h * d.w, d.h * d.w, d.w, 1}}; }
// In NHWC the channel stride is 1; for h=2, w=3, c=4 the strides are {24, 1, 12, 4}.
strides nhwc_strides(const qlayout_dims& d) { return {{d.h * d.w * d.c, 1, d.w * d.c, d.c}}; }

// Deep pixel (b, y, x) holds, from channel block i*s on, the run of s spatial
// pixels (b, y*s + i, x*s ..): one call serves both directions.
template <typename Copy>
void each_block_run(const space_depth_geometry& g, Copy&& copy) {
  // run is s adjacent spatial pixels of space_c channels each; a deep pixel holds s such runs, so
  // deep_c = s*s*space_c.
  const int64_t s = g.block, run = s * g.space_c, deep_c = s * run;
  const int64_t space_w = g.deep_w * s;
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t y = 0; y < g.deep_h; ++y)
      for (int64_t i = 0; i < s; ++i)
        for (int64_t x = 0; x < g.deep_w; ++x) {
          // Example: s=2, space_c=3, one deep pixel. Then run=6, deep_c=12, space_w=2; for i=1 the
          // deep offset is 6 and the spatial offset is ((0+0+1)*2+0)*3 = 6, so the second spatial
          // row comes from channels 6..11.
          const int64_t deep = ((b * g.deep_h + y) * g.deep_w + x) * deep_c + i * run;
          const int64_t space = ((b * g.deep_h * s + y * s + i) * space_w + x * s) * g.space_c;
          copy(size_t(deep), size_t(space), size_t(run));
        }
}

void copy_slab(const uint8_t* src, uint8_t* dst, const slab_geometry& g, const strides& is,
               const strides& os) {
  // The split offset is applied once, through the input stride of the split axis; the loops then
  // walk only out's extents.
  const uint8_t* base = src + g.offset * is.at[g.axis];
  for (int64_t b = 0; b < g.out.n; ++b)
    for (int64_t k = 0; k < g.out.c; ++k)
      for (int64_t y = 0; y < g.out.h; ++y)
        for (int64_t x = 0; x < g.out.w; ++x)
          dst[b * os.at[0] + k * os.at[1] + y * os.at[2] + x * os.at[3]] =
              base[b * is.at[0] + k * is.at[1] + y * is.at[2] + x * is.at[3]];
}

bool inside(int64_t v, int64_t lo, int64_t len) { return v >= lo && v < lo + len; }

}  // namespace

void depth_to_space_u8_nhwc(const uint8_t* deep, uint8_t* space, const space_depth_geometry& g) {
  each_block_run(g, [&](size_t d, size_t s, size_t run) { std::memcpy(space + s, deep + d, run); });
}

void space_to_depth_u8_nhwc(const uint8_t* space, uint8_t* deep, const space_depth_geometry& g) {
  each_block_run(g, [&](size_t d, size_t s, size_t run) { std::memcpy(deep + d, space + s, run); });
}

void pad_u8_nchw(const uint8_t* src, uint8_t* dst, const pad_geometry& g, uint8_t fill) {
  const qlayout_dims &i = g.in, &o = g.out;
  const int64_t bn = g.before[0], bc = g.before[1], bh = g.before[2], bw = g.before[3];
  uint8_t* d = dst;
  for (int64_t b = 0; b < o.n; ++b)
    for (int64_t k = 0; k < o.c; ++k)
      for (int64_t y = 0; y < o.h; ++y, d += o.w) {
        // A whole output row outside the input's n, c or h span is filled; otherwise only its w
        // borders are.
        if (!inside(b, bn, i.n) || !inside(k, bc, i.c) || !inside(y, bh, i.h)) {
          std::memset(d, fill, size_t(o.w));
          continue;
        }
        const uint8_t* s = src + (((b - bn) * i.c + (k - bc)) * i.h + (y - bh)) * i.w;
        std::memset(d, fill, size_t(bw));
        std::memcpy(d + bw, s, size_t(i.w));
        // o.w - bw - i.w is the after-pad, which is valid only while out = in + before + after
        // along w.
        std::memset(d + bw + i.w, fill, size_t(o.w - bw - i.w));
      }
}

void pad_u8_nhwc(const uint8_t* src, uint8_t* dst, const pad_geometry& g, uint8_t fill) {
  const qlayout_dims &i = g.in, &o = g.out;
  const int64_t bn = g.before[0], bc = g.before[1], bh = g.before[2], bw = g.before[3];
  uint8_t* d = dst;
  for (int64_t b = 0; b < o.n; ++b)
    for (int64_t y = 0; y < o.h; ++y)
      for (int64_t x = 0; x < o.w; ++x, d += o.c) {
        if (!inside(b, bn, i.n) || !inside(y, bh, i.h) || !inside(x, bw, i.w)) {
          std::memset(d, fill, size_t(o.c));
          continue;
        }
        const uint8_t* s = src + (((b - bn) * i.h + (y - bh)) * i.w + (x - bw)) * i.c;
        std::memset(d, fill, size_t(bc));
        std::memcpy(d + bc, s, size_t(i.c));
        std::memset(d + bc + i.c, fill, size_t(o.c - bc - i.c));
      }
}

void shuffle_channels_u8_nhwc(const uint8_t* src, uint8_t* dst, int64_t pixels, int64_t c, int64_t group) {
  const int64_t q = c / group;
  // Example c=6, group=2, q=3: input channels 0,1,2 land at 0,2,4 and 3,4,5 at 1,3,5.
  for (int64_t p = 0; p < pixels; ++p, src += c, dst += c)
    for (int64_t gi = 0; gi < group; ++gi)
      for (int64_t j = 0; j < q; ++j) dst[j * group + gi] = src[gi * q + j];
}

void shuffle_channels_u8_nchw(const uint8_t* src, uint8_t* dst, int64_t n, int64_t c, int64_t plane,
                              int64_t group) {
  // In NCHW each channel is a contiguous plane, so the shuffle is one memcpy per channel.
  const int64_t q = c / group;
  for (int64_t b = 0; b < n; ++b)
    for (int64_t gi = 0; gi < group; ++gi)
      for (int64_t j = 0; j < q; ++j)
        std::memcpy(dst + (b * c + j * group + gi) * plane, src + (b * c + gi * q + j) * plane,
                    size_t(plane));
}

void copy_slab_u8_nchw(const uint8_t* src, uint8_t* dst, const slab_geometry& g) {
  copy_slab(src, dst, g, nchw_strides(g.in), nchw_strides(g.out));
}

void copy_slab_u8_nhwc(const uint8_t* src, uint8_t* dst, const slab_geometry& g) {
  copy_slab(src, dst, g, nhwc_strides(g.in), nhwc_strides(g.out));
}
