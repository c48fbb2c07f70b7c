// The packed convolution kernel behind every dense QOPT variant with a bias
// (3x3 stride 1 of the portrait decoder, the other packed and direct forms,
// the 1x1 family): 4 output pixels x 16 (or 8) output channels a step, one
// input value times a vector of weights per multiply-accumulate.
#include <algorithm>

#include "qopt_conv.h"
#include "qvec.h"

namespace {

// Products between two float-to-int32 flushes: 256 * 255 * 255 < 2^24, so
// every partial sum is an exact float.
constexpr int kChunk = 256;

// The last block is 8 lanes wide when at most 8 channels remain.
int block_width(const conv_geometry& g, int b) { return g.out_c - 16 * b <= 8 ? 8 : 16; }

// Where a group of output pixels reads from the padded image P; qopt_conv_packed sets the steps
// once per call and moves x0 for each group of 1 or 4 pixels.
struct window {
  const float* x0;       // padded input at the window of pixel 0
  std::size_t px_step;   // floats between two output pixels' windows
  std::size_t row_step;  // floats between two padded rows
  int kh;
  int row_taps;  // kw * in_c
};

// Sums bias plus window times packed weights for PX pixels and 8*NB channels. One tap's weights
// are L consecutive floats, the layout qopt_pack_weights_f32 writes for a block of width L. Each
// kernel row is summed in float in chunks of at most kChunk taps, and each chunk is converted and
// added to int32 accumulators.
template <int NB, int PX>
inline void accumulate(const window& win, const float* w, const int32_t* bias, int32_t (*acc_out)[8 * NB]) {
  constexpr int L = 8 * NB;
  qv8u acc[PX][NB];
  for (int p = 0; p < PX; ++p)
    for (int j = 0; j < NB; ++j) acc[p][j] = qv8u_load(bias + 8 * j);
  for (int ky = 0; ky < win.kh; ++ky) {
    const float* xr = win.x0 + ky * win.row_step;
    const float* wr = w + static_cast<std::size_t>(ky) * win.row_taps * L;
    for (int t0 = 0; t0 < win.row_taps; t0 += kChunk) {
      // A 3x3 kernel over 3 channels has 9 taps per row, one chunk; kw 3 with in_c 256 gives 768
      // taps, chunks 0-256, 256-512 and 512-768.
      const int t1 = std::min(t0 + kChunk, win.row_taps);
      qv8f f[PX][NB] = {};
      for (int t = t0; t < t1; ++t) {
        qv8f wv[NB];
        for (int j = 0; j < NB; ++j) wv[j] = qv8f_load(wr + t * L + 8 * j);
        for (int p = 0; p < PX; ++p) {
          // Pixel p's window begins p*px_step floats after pixel 0's, that is p*stride_w*in_c.
          const float x = xr[p * win.px_step + t];
          for (int j = 0; j < NB; ++j) f[p][j] += x * wv[j];
        }
      }
      for (int p = 0; p < PX; ++p)
        for (int j = 0; j < NB; ++j) acc[p][j] += qv8u_from_f(f[p][j]);
    }
  }
  for (int p = 0; p < PX; ++p)
    for (int j = 0; j < NB; ++j) qv8u_store(acc_out[p] + 8 * j, acc[p][j]);
}

template <int NB, int PX>
inline void block_step(const window& win, const float* w, const int32_t* bias, const qopt_requant& rq,
                       uint8_t* out, std::size_t out_px_step, int valid) {
  int32_t acc[PX][8 * NB];
  accumulate<NB, PX>(win, w, bias, acc);
  // valid caps the channels written per pixel, so padding lanes of the last block never reach the
  // output; pixels lie out_px_step bytes apart.
  for (int p = 0; p < PX; ++p) qopt_requant_block_away(acc[p], out + p * out_px_step, valid, rq);
}

// PX pixels (output at `o`) through the range's channel blocks.
template <int PX>
__attribute__((always_inline)) inline void pixel_blocks(const window& win, const float* packed,
                                                        const int32_t* padded_bias, std::size_t K,
                                                        const conv_geometry& g, const qopt_requant& rq,
                                                        const qopt_packed_range& range, uint8_t* o) {
  const std::size_t out_px = static_cast<std::size_t>(g.out_c);
  for (int b = range.block_begin; b < range.block_end; ++b) {
    // The offset 16*b*K holds for the last block too, since only the last block can be 8 wide.
    const float* w = packed + 16 * static_cast<std::size_t>(b) * K;
    const int valid = std::min(16, g.out_c - 16 * b);
    // out_c 40: blocks 0 and 1 are 16 wide and block 2 has 8 left, so it runs NB=1; out_c 44
    // leaves 12, which runs NB=2 with valid 12.
    if (block_width(g, b) == 16) {
      block_step<2, PX>(win, w, padded_bias + 16 * b, rq, o + 16 * b, out_px, valid);
    } else {
      block_step<1, PX>(win, w, padded_bias + 16 * b, rq, o + 16 * b, out_px, valid);
    }
  }
}

}  // namespace

int qopt_packed_blocks(const conv_geometry& g) { return (g.out_c + 15) / 16; }

std::size_t qopt_packed_weights_count(const conv_geometry& g) {
  const std::size_t K = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.in_c;
  std::size_t lanes = 0;
  // out_c 40 gives 16+16+8 = 40 lanes per tap; out_c 44 gives 48, the last 4 zero.
  for (int b = 0; b < qopt_packed_blocks(g); ++b) lanes += block_width(g, b);
  return lanes * K;
}

// Reorders out_c rows of K taps into per-block, tap-major rows of width floats with the zero point
// subtracted; lanes past out_c are zero so they add nothing.
void qopt_pack_weights_f32(const uint8_t* weights, int32_t zero_point, const conv_geometry& g,
                           float* packed) {
  const std::size_t K = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.in_c;
  for (int b = 0; b < qopt_packed_blocks(g); ++b) {
    const int width = block_width(g, b);
    float* dst = packed + 16 * static_cast<std::size_t>(b) * K;
    for (int j = 0; j < width; ++j) {
      const int oc = 16 * b + j;
      if (oc < g.out_c) {
        const uint8_t* src = weights + oc * K;
        for (std::size_t t = 0; t < K; ++t) dst[t * width + j] = static_cast<float>(src[t] - zero_point);
      } else {
        for (std::size_t t = 0; t < K; ++t) dst[t * width + j] = 0.0f;
      }
    }
  }
}

void qopt_pack_bias(const int32_t* bias, const conv_geometry& g, int32_t* padded) {
  const int n = 16 * qopt_packed_blocks(g);
  // Without a bias, or past out_c, entries are 0.
  for (int i = 0; i < n; ++i) padded[i] = bias && i < g.out_c ? bias[i] : 0;
}

// Converts rows y0..y1 and columns x0..x1 of the padded image into dst minus the zero point;
// anything outside the input becomes 0.0. Example: pad_left 1, in_w 4, x0 0, x1 6 give ix0 1 and
// ix1 5, so columns 0 and 5 are zero and 4 columns are copied.
void qopt_pad_window_f32(const uint8_t* src, int32_t zero_point, const conv_geometry& g, int y0, int y1, int x0,
                         int x1, float* dst) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  const std::size_t row = static_cast<std::size_t>(x1 - x0) * C;
  // The window's columns that lie inside the image.
  const int ix0 = std::max(x0, g.pad_left);
  const int ix1 = std::min(x1, g.pad_left + g.in_w);
  const float z = static_cast<float>(zero_point);
  for (int y = y0; y < y1; ++y, dst += row) {
    const int iy = y - g.pad_top;
    if (iy < 0 || iy >= g.in_h || ix0 >= ix1) {
      std::fill(dst, dst + row, 0.0f);
      continue;
    }
    float* d = dst + static_cast<std::size_t>(ix0 - x0) * C;
    std::fill(dst, d, 0.0f);
    const uint8_t* s = src + (static_cast<std::size_t>(iy) * g.in_w + (ix0 - g.pad_left)) * C;
    const std::size_t run = static_cast<std::size_t>(ix1 - ix0) * C;
    for (std::size_t i = 0; i < run; ++i) d[i] = static_cast<float>(s[i]) - z;
    std::fill(d + run, dst + row, 0.0f);
  }
}

void qopt_conv_packed(const float* P, const float* packed, const int32_t* padded_bias, const conv_geometry& g,
                      const qopt_requant& rq, const qopt_packed_range& range, uint8_t* out) {
  const std::size_t C = static_cast<std::size_t>(g.in_c);
  const std::size_t K = static_cast<std::size_t>(g.kernel_h) * g.kernel_w * C;
  window win;
  win.px_step = static_cast<std::size_t>(g.stride_w) * C;
  win.row_step = static_cast<std::size_t>(g.padded_w()) * C;
  win.kh = g.kernel_h;
  win.row_taps = g.kernel_w * g.in_c;
  const std::size_t out_px = static_cast<std::size_t>(g.out_c);
  for (int oy = range.row_begin; oy < range.row_end; ++oy) {
    // Output row oy reads padded rows from oy*stride_h: with stride 2, row 3 starts at padded row
    // 6.
    const float* prow = P + static_cast<std::size_t>(oy) * g.stride_h * win.row_step;
    uint8_t* orow = out + static_cast<std::size_t>(oy) * g.out_w * out_px;
    int ox = range.col_begin;
    // Groups of 4 first, then single pixels: columns 0..10 give groups at 0 and 4 and singles at 8
    // and 9.
    for (; ox + 4 <= range.col_end; ox += 4) {
      win.x0 = prow + ox * win.px_step;
      pixel_blocks<4>(win, packed, padded_bias, K, g, rq, range, orow + ox * out_px);
    }
    for (; ox < range.col_end; ++ox) {
      win.x0 = prow + ox * win.px_step;
      pixel_blocks<1>(win, packed, padded_bias, K, g, rq, range, orow + ox * out_px);
    }
  }
}
