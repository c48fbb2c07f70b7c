// The max and average pooling entries. Max pooling takes the optional index
// tensor of the unpooling; average pooling divides window sums by their area
// through the division tables (areas up to 256) or a range fit (larger
// areas). Both requantise when the output is quantised differently.
#include "lowp_pooling.h"

#include <algorithm>

#include "avgpool_div.h"
#include "lowp_common.h"
#include "lowp_fit.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "opp_params.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_neon.h"

// ERROR lines of both pooling kinds are filed under this source.
ZEST_LOG_SOURCE("impl_gemmlowp/lowp_pooling");

namespace {

// True for 2x2 and 3x3 kernels at stride 2 with no top or left pad. Window ox then starts at input
// column 2 * ox, which the even/odd split of the vector path relies on.
bool fast_shape(const pool_geometry& g) {
  return (g.kernel_h == g.kernel_w && (g.kernel_h == 2 || g.kernel_h == 3)) && g.stride_h == 2 &&
         g.stride_w == 2 && g.pad_top == 0 && g.pad_left == 0;
}

// Finishes output row oy of one plane from column ox_begin by scanning each window. The running
// maximum starts at 0, the lowest code, so a window with no elements writes 0.
void plane_scalar(const uint8_t* in, uint8_t* out, const pool_geometry& g, int ox_begin, int oy) {
  for (int ox = ox_begin; ox < g.out_w; ++ox) {
    const pool_window w = g.window(oy, ox);
    uint8_t m = 0;
    for (int y = w.y0; y < w.y1; ++y)
      for (int x = w.x0; x < w.x1; ++x) m = std::max(m, in[static_cast<int64_t>(y) * g.in_w + x]);
    out[static_cast<int64_t>(oy) * g.out_w + ox] = m;
  }
}

// Shared body of the max entries. It checks the shapes and the optional index tensor, works out
// whether codes must be requantised, pools, and then requantises the output in place.
int maxpool(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* indices,
            const opp_pooling* param, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!param || !op_pair_usable(zest_log_source, layer, in, out)) return ERR_LOWP_PARAM;
  const pool_geometry g = pool_geometry_of(*param, *in, *out);
  // Pooling keeps batch and channels; fields_ok checks the geometry's own fields.
  if (!g.fields_ok() || out->n != in->n || out->c != in->c) {
    return op_shape_mismatch(zest_log_source, layer, in, out, param->kernel_h, ERR_LOWP_PARAM);
  }
  // An index tensor holding no values counts as none.
  const bool with_index = indices && indices->count() > 0;
  // The index must be a tensor of its own with exactly one value per output element.
  if (with_index && (indices == in || indices == out || indices->checked_count() != out->count())) {
    ZLOG(ZEST_LOG_ERROR, "%s: index tensor of %d values for %d outputs", layer, indices->count(),
         out->count());
    return ERR_LOWP_PARAM;
  }
  bool requant = false;
  requant_params q;
  // Decides from the input and output quantisations whether codes need requantising, and fills q
  // when they do. No buffer has been touched at this point.
  if (!lowp_codes_requant(zest_log_source, layer, in, out, 0, &requant, &q)) return ERR_LOWP_PARAM;
  float* index = nullptr;
  if (with_index) {
    // The index is written as floats, in the index layout that matches the data layout.
    index = indices->f32_data(layout == LAYOUT_NCHW ? LAYOUT_INDEX_NCHW : LAYOUT_INDEX_NHWC, true);
    if (!index) return ERR_LOWP_PARAM;
  }
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  // The vector routine is used only for NCHW with no index and an unchanged zero point. Every
  // other case takes the general loop.
  if (layout == LAYOUT_NCHW && !with_index && in->zero_point == out->next_zero_point) {
    lowp_maxpooling_u8(src, dst, g);
  } else {
    lowp_maxpool_u8(src, dst, index, g, layout);
  }
  // Requantisation runs over the pooled codes of the whole output, in place.
  if (requant) requantize_u8(dst, dst, out->count(), q.mult, q.offset, q.shift);
  if (with_index && layout == LAYOUT_NHWC) {
    op_index_shape(indices, in);
  }
  out->apply_next_quant();
  return 0;
}

}  // namespace

// General max pooling in either layout. Each channel of each window is scanned in row-major order,
// and only a strictly larger code replaces the maximum, so ties keep the first. With an index, the
// winner's offset is stored: y * in_w + x within its plane for NCHW, or that times C plus c for
// NHWC. With in_w = 4 and C = 3, y = 1, x = 2, c = 1 gives 6 or 19.
void lowp_maxpool_u8(const uint8_t* in, uint8_t* out, float* index, const pool_geometry& g, int layout) {
  const int C = g.channels;
  const int64_t in_plane = static_cast<int64_t>(g.in_h) * g.in_w,
                out_plane = static_cast<int64_t>(g.out_h) * g.out_w;
  for (int b = 0; b < g.batch; ++b) {
    for (int oy = 0; oy < g.out_h; ++oy) {
      for (int ox = 0; ox < g.out_w; ++ox) {
        const pool_window w = g.window(oy, ox);
        for (int c = 0; c < C; ++c) {
          uint8_t m = 0;
          int64_t at = 0;
          bool first = true;
          for (int y = w.y0; y < w.y1; ++y) {
            for (int x = w.x0; x < w.x1; ++x) {
              const int64_t p = static_cast<int64_t>(y) * g.in_w + x;
              const uint8_t v = layout == LAYOUT_NCHW ? in[(static_cast<int64_t>(b) * C + c) * in_plane + p]
                                                      : in[(static_cast<int64_t>(b) * in_plane + p) * C + c];
              if (first || v > m) {
                m = v;
                at = layout == LAYOUT_NCHW ? p : p * C + c;
                first = false;
              }
            }
          }
          const int64_t o = layout == LAYOUT_NCHW
                                ? (static_cast<int64_t>(b) * C + c) * out_plane + oy * g.out_w + ox
                                : ((static_cast<int64_t>(b) * g.out_h + oy) * g.out_w + ox) * C + c;
          out[o] = m;
          if (index) index[o] = static_cast<float>(at);
        }
      }
    }
  }
}

// NCHW max pooling plane by plane, without an index. Under fast_shape, each row runs in NEON
// blocks of 16 outputs, and plane_scalar finishes the rest of the row.
void lowp_maxpooling_u8(const uint8_t* in, uint8_t* out, const pool_geometry& g) {
  const int64_t in_plane = static_cast<int64_t>(g.in_h) * g.in_w,
                out_plane = static_cast<int64_t>(g.out_h) * g.out_w;
  const int planes = g.batch * g.channels;
  const bool fast = fast_shape(g);
  const int k = g.kernel_w;
  for (int p = 0; p < planes; ++p) {
    const uint8_t* src = in + p * in_plane;
    uint8_t* dst = out + p * out_plane;
    for (int oy = 0; oy < g.out_h; ++oy) {
      int ox = 0;
      if (fast) {
        // The window's rows depend only on oy, so the window for column 0 serves the whole block.
        const pool_window w = g.window(oy, 0);
        // Blocks of 16 outputs whose 32 (33 for 3x3) columns lie inside the row.
        for (; ox + 16 <= g.out_w && 2 * ox + 32 + (k == 3) <= g.in_w; ox += 16) {
          uint8x16_t m = vdupq_n_u8(0);
          for (int y = w.y0; y < w.y1; ++y) {
            const uint8_t* row = src + static_cast<int64_t>(y) * g.in_w + 2 * ox;
            // vld2q_u8 splits 32 bytes into even and odd columns. Lane i then holds columns 2(ox +
            // i) and 2(ox + i) + 1, which are the two columns of a 2x2 window.
            const uint8x16x2_t eo = vld2q_u8(row);
            m = vmaxq_u8(m, vmaxq_u8(eo.val[0], eo.val[1]));
            // For 3x3, the even columns are shifted down one lane with row[32] entering at the
            // top. This gives lane i its third column, 2(ox + i) + 2.
            if (k == 3) m = vmaxq_u8(m, vextq_u8(eo.val[0], vdupq_n_u8(row[32]), 1));
          }
          vst1q_u8(dst + static_cast<int64_t>(oy) * g.out_w + ox, m);
        }
      }
      // Starts wherever the blocks stopped, or at column 0 when the shape is not fast.
      plane_scalar(src, dst, g, ox, oy);
    }
  }
}

int lowp_ops_maxpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* indices, const opp_pooling* param) {
  return maxpool(name, ws, input, output, indices, param, LAYOUT_NCHW);
}

int lowp_ops_maxpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param) {
  return maxpool(name, ws, input, output, indices, param, LAYOUT_NHWC);
}

// ---- Average ----------------------------------------------------------------------------

namespace {

// Shared body of the average entries. It makes the same checks as max pooling without an index,
// then averages and requantises in place when the quantisations differ.
int avgpool(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pooling* param,
            int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!param || !op_pair_usable(zest_log_source, layer, in, out)) return ERR_LOWP_PARAM;
  // The bottom and right pads count at least as much as the top and left
  // ones; the caller's record is left as it is.
  opp_pooling p = *param;
  // For example, pad_top 1 with pad_bottom 0 computes with pad_bottom 1.
  p.pad_bottom = std::max(p.pad_bottom, p.pad_top);
  p.pad_right = std::max(p.pad_right, p.pad_left);
  const pool_geometry g = pool_geometry_of(p, *in, *out);
  // valid() puts every window's start inside the padded input: no area below 1.
  if (!g.valid() || out->n != in->n || out->c != in->c) {
    return op_shape_mismatch(zest_log_source, layer, in, out, p.kernel_h, ERR_LOWP_PARAM);
  }
  bool requant = false;
  requant_params q;
  if (!lowp_codes_requant(zest_log_source, layer, in, out, 0, &requant, &q)) return ERR_LOWP_PARAM;
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  lowp_avgpool_u8(src, dst, g, layout);
  if (requant) requantize_u8(dst, dst, out->count(), q.mult, q.offset, q.shift);
  out->apply_next_quant();
  return 0;
}

}  // namespace

// Average pooling in either layout. Each window's codes are summed in 32 bits and turned into
// rounding + sum * mult, narrowed by shift, using a divisor fitted to the window's padded area.
// The full kernel's divisor is computed once; only windows whose padded area differs get their
// own.
void lowp_avgpool_u8(const uint8_t* in, uint8_t* out, const pool_geometry& g, int layout) {
  const int C = g.channels;
  const int64_t full_area = static_cast<int64_t>(g.kernel_h) * g.kernel_w;
  // Any area a pooling geometry can have has integers; a failure would leave (0, 0, 0).
  avgpool_divisor full{};
  avgpool_divisor_of(full_area, &full);
  const int64_t in_plane = static_cast<int64_t>(g.in_h) * g.in_w,
                out_plane = static_cast<int64_t>(g.out_h) * g.out_w;
  for (int oy = 0; oy < g.out_h; ++oy) {
    for (int ox = 0; ox < g.out_w; ++ox) {
      const pool_window w = g.window(oy, ox);
      const int64_t y0 = w.y0, y1 = w.y1, x0 = w.x0, x1 = w.x1;
      // The divisor depends only on the output position, so it is chosen once and reused for every
      // image and channel.
      const int64_t area = g.padded_area(oy, ox);
      avgpool_divisor d = full;
      // If the fit fails for such a window, d becomes all zero, so the window writes
      // lowp_narrow(0, 0) whatever its sum.
      if (area != full_area && !avgpool_divisor_of(area, &d)) d = avgpool_divisor{0, 0, 0};
      for (int b = 0; b < g.batch; ++b) {
        for (int c = 0; c < C; ++c) {
          uint32_t sum = 0;
          for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x)
              sum += layout == LAYOUT_NCHW
                         ? in[(static_cast<int64_t>(b) * C + c) * in_plane + y * g.in_w + x]
                         : in[((static_cast<int64_t>(b) * g.in_h + y) * g.in_w + x) * C + c];
          const int64_t o = layout == LAYOUT_NCHW
                                ? (static_cast<int64_t>(b) * C + c) * out_plane + oy * g.out_w + ox
                                : ((static_cast<int64_t>(b) * g.out_h + oy) * g.out_w + ox) * C + c;
          out[o] =
              lowp_narrow(static_cast<uint32_t>(d.rounding) + sum * static_cast<uint32_t>(d.mult), d.shift);
        }
      }
    }
  }
}

int lowp_ops_avgpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_pooling* param) {
  return avgpool(name, ws, input, output, param, LAYOUT_NCHW);
}

int lowp_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param) {
  return avgpool(name, ws, input, output, param, LAYOUT_NHWC);
}
