/*
 * Pooling references built on one traversal, for_each_output, which hands every output element and
 * its offset to a per-kind lambda. window_of gives the unclipped window from the geometry, and
 * each lambda clips it to the input before reading. max_pool keeps the first strict maximum and
 * its index, while avg_pool sums the clipped cells and divides by the count that the avg_divisor
 * names. The public overloads only instantiate these templates for float and uint8 input.
 */
#include "ref_pool.h"

#include <algorithm>
#include <limits>

namespace testsupport {

namespace {

struct window {
  // The unclipped bounds can be negative (top and left pads) or past the input, so every reader
  // clamps them.
  int64_t y0, y1, x0, x1;  // unclipped, ends exclusive
};

window window_of(const pool_geometry& g, int oy, int ox) {
  const int64_t y0 = g.window_y(oy), x0 = g.window_x(ox);
  return {y0, y0 + g.kernel_h, x0, x0 + g.kernel_w};
}

// Calls f(b, c, oy, ox, output offset) for every output element.
template <typename F>
void for_each_output(const pool_geometry& g, int layout, F&& f) {
  const shape4 os{g.batch, g.channels, g.out_h, g.out_w};
  for (int b = 0; b < g.batch; ++b)
    for (int c = 0; c < g.channels; ++c)
      for (int oy = 0; oy < g.out_h; ++oy)
        for (int ox = 0; ox < g.out_w; ++ox) f(b, c, oy, ox, layout_offset(layout, os, b, c, oy, ox));
}

template <typename T>
max_pool_result max_pool(const pool_geometry& g, int layout, const T* in, double start) {
  const shape4 is{g.batch, g.channels, g.in_h, g.in_w};
  max_pool_result r;
  r.value.resize(shape4{g.batch, g.channels, g.out_h, g.out_w}.count());
  r.index.resize(r.value.size());
  for_each_output(g, layout, [&](int b, int c, int oy, int ox, int64_t o) {
    const window w = window_of(g, oy, ox);
    double best = start;
    int64_t at = -1;
    // When the clipped range is empty the loops do not run, leaving the value at `start` and the
    // index at -1.
    for (int64_t y = std::max<int64_t>(w.y0, 0); y < std::min<int64_t>(w.y1, g.in_h); ++y)
      for (int64_t x = std::max<int64_t>(w.x0, 0); x < std::min<int64_t>(w.x1, g.in_w); ++x) {
        const double v = in[layout_offset(layout, is, b, c, int(y), int(x))];
        if (v > best) {
          best = v;
          // For kNHWC the index counts within the image, otherwise within the channel plane; e.g.
          // in_w 5, channels 3, y 1, x 2, c 1 gives (1*5 + 2)*3 + 1 = 22 for kNHWC and 7
          // otherwise.
          at = layout == kNHWC ? (y * g.in_w + x) * g.channels + c : y * g.in_w + x;
        }
      }
    r.value[o] = best;
    r.index[o] = at;
  });
  return r;
}

template <typename T>
std::vector<double> avg_pool(const pool_geometry& g, int layout, const T* in, avg_divisor d) {
  const shape4 is{g.batch, g.channels, g.in_h, g.in_w};
  std::vector<double> out(shape4{g.batch, g.channels, g.out_h, g.out_w}.count());
  for_each_output(g, layout, [&](int b, int c, int oy, int ox, int64_t o) {
    const window w = window_of(g, oy, ox);
    const int64_t y0 = std::max<int64_t>(w.y0, 0), y1 = std::min<int64_t>(w.y1, g.in_h);
    const int64_t x0 = std::max<int64_t>(w.x0, 0), x1 = std::min<int64_t>(w.x1, g.in_w);
    double sum = 0;
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = x0; x < x1; ++x) sum += in[layout_offset(layout, is, b, c, int(y), int(x))];
    int64_t cells = 0;
    switch (d) {
      case avg_divisor::full_window:
        cells = int64_t(g.kernel_h) * g.kernel_w;
        break;
      case avg_divisor::inside_input:
        // An empty clipped window counts 0 cells here, which makes its output NaN below.
        cells = std::max<int64_t>(y1 - y0, 0) * std::max<int64_t>(x1 - x0, 0);
        break;
      case avg_divisor::inside_padded:
        // This runs from the unclipped start, so top and left pad cells count, up to the bottom or
        // right pad's end; e.g. in_h 5, pad_bottom 1 and rows 4 to 7 give min(7, 6) - 4 = 2 rows.
        cells = std::max<int64_t>(std::min<int64_t>(w.y1, int64_t(g.in_h) + g.pad_bottom) - w.y0, 0) *
                std::max<int64_t>(std::min<int64_t>(w.x1, int64_t(g.in_w) + g.pad_right) - w.x0, 0);
        break;
    }
    out[o] = cells > 0 ? sum / double(cells) : std::numeric_limits<double>::quiet_NaN();
  });
  return out;
}

}  // namespace

max_pool_result max_pool_ref(const pool_geometry& g, int layout, const float* in, double start) {
  return max_pool(g, layout, in, start);
}
max_pool_result max_pool_ref(const pool_geometry& g, int layout, const uint8_t* in, double start) {
  return max_pool(g, layout, in, start);
}

std::vector<double> avg_pool_ref(const pool_geometry& g, int layout, const float* in, avg_divisor d) {
  return avg_pool(g, layout, in, d);
}
std::vector<double> avg_pool_ref(const pool_geometry& g, int layout, const uint8_t* in, avg_divisor d) {
  return avg_pool(g, layout, in, d);
}

}  // namespace testsupport
