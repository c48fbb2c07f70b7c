// Quantised pooling: max pooling with an optional index output, output rows
// split over the QOPT pool, then a requantisation when the output's
// quantisation differs from the input's; average pooling, requantising each
// average before it is rounded to a code in that case.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "avgpool_div.h"
#include "op_entry.h"
#include "opp_params.h"
#include "qopt_common.h"
#include "qopt_eltwise.h"
#include "qopt_ops.h"
#include "quant.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_neon.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_pooling");

namespace {

// The maximum of each channel over the window's cells [y0, y1) x [x0, x1)
// (0 for an empty window): 16 and 8 channels at a time, the rest singly.
void max_window(const uint8_t* in, const pool_geometry& g, int y0, int y1, int x0, int x1, uint8_t* o) {
  // C is both the channel count and the stride in bytes between neighbouring cells of one row,
  // since the input is NHWC uint8.
  const int C = g.channels;
  if (y0 >= y1 || x0 >= x1) {
    std::memset(o, 0, C);
    return;
  }
  // row is the byte stride of one input row and first points at cell (y0, x0) channel 0; for in_w
  // = 10, C = 3, y0 = 2, x0 = 1, first is in + 2 * 30 + 1 * 3 = in + 63.
  const std::size_t row = static_cast<std::size_t>(g.in_w) * C;
  const uint8_t* first = in + static_cast<std::size_t>(y0) * row + static_cast<std::size_t>(x0) * C;
  int c = 0;
  for (; c + 16 <= C; c += 16) {
    // Starting from 0 is exact for a non-empty window: 0 is the smallest uint8, so the result is
    // the largest byte read.
    uint8x16_t m = vdupq_n_u8(0);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* p = first + static_cast<std::size_t>(y - y0) * row + c;
      for (int x = x0; x < x1; ++x, p += C) m = vmaxq_u8(m, vld1q_u8(p));
    }
    vst1q_u8(o + c, m);
  }
  // At most one 8-lane step fits after the 16-lane loop; for C = 27 that is one 16-lane step, one
  // 8-lane step, then 3 channels singly.
  if (c + 8 <= C) {
    uint8x8_t m = vdup_n_u8(0);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* p = first + static_cast<std::size_t>(y - y0) * row + c;
      for (int x = x0; x < x1; ++x, p += C) m = vmax_u8(m, vld1_u8(p));
    }
    vst1_u8(o + c, m);
    c += 8;
  }
  for (; c < C; ++c) {
    uint8_t m = 0;
    for (int y = y0; y < y1; ++y) {
      const uint8_t* p = first + static_cast<std::size_t>(y - y0) * row + c;
      for (int x = x0; x < x1; ++x, p += C) m = std::max(m, *p);
    }
    o[c] = m;
  }
}

}  // namespace

// Each output cell sums its clipped window and divides by the divisor for padded_area's count;
// only cells whose count differs from kernel_h * kernel_w rebuild the divisor. A null `to` means
// the input's codes are kept; otherwise each average is requantised before rounding.
void qopt_avgpool_image(const uint8_t* in, const pool_geometry& g, const requant_params* to, uint8_t* out) {
  const int C = g.channels;
  avgpool_divisor full{};
  avgpool_divisor_of(int64_t(g.kernel_h) * g.kernel_w, &full);
  for (int oy = 0; oy < g.out_h; ++oy) {
    for (int ox = 0; ox < g.out_w; ++ox) {
      const pool_window w = g.window(oy, ox);
      const int y0 = w.y0, y1 = w.y1, x0 = w.x0, x1 = w.x1;
      const int64_t n = g.padded_area(oy, ox);
      avgpool_divisor d = full;
      // For a 3x3 kernel the full divisor serves count 9; a border cell whose padded area counts,
      // say, 6 gets its own divisor for 6.
      if (n != int64_t(g.kernel_h) * g.kernel_w) avgpool_divisor_of(n, &d);
      uint8_t* o = out + (static_cast<std::size_t>(oy) * g.out_w + ox) * C;
      for (int c = 0; c < C; ++c) {
        uint32_t s = 0;
        for (int y = y0; y < y1; ++y)
          for (int x = x0; x < x1; ++x) s += in[(static_cast<std::size_t>(y) * g.in_w + x) * C + c];
        if (!to) {
          // No requantisation: s * mult + rounding narrowed by shift is the rounded average code.
          o[c] = qopt_narrow(s * static_cast<uint32_t>(d.mult) + static_cast<uint32_t>(d.rounding), d.shift);
          continue;
        }
        // The average in 1/256 codes (every divisor shift is at least 13),
        // then the requantisation's affine map at that resolution.
        const uint32_t a = (s * static_cast<uint32_t>(d.mult) + (1u << (d.shift - 9))) >> (d.shift - 8);
        // Scaling offset by 256 puts it at a's resolution, and the extra 8 bits of shift remove
        // it, so this is (offset + mult * average) >> shift applied to the unrounded average.
        const int64_t q = (int64_t{to->offset} * 256 + int64_t{to->mult} * a) >> (to->shift + 8);
        o[c] = static_cast<uint8_t>(q < 0 ? 0 : (q > 255 ? 255 : q));
      }
    }
  }
}

// Only output rows [row_begin, row_end) of one image are written, so row ranges can run as
// separate tasks. With an index buffer each channel also gets its maximum's flat NHWC offset
// within the image, as a float.
void qopt_maxpool_rows(const uint8_t* in, const pool_geometry& g, uint8_t* out, float* index, int row_begin,
                       int row_end) {
  const int C = g.channels;
  for (int oy = row_begin; oy < row_end; ++oy) {
    for (int ox = 0; ox < g.out_w; ++ox) {
      const pool_window w = g.window(oy, ox);
      const int y0 = w.y0, y1 = w.y1, x0 = w.x0, x1 = w.x1;
      uint8_t* o = out + (static_cast<std::size_t>(oy) * g.out_w + ox) * C;
      if (!index) {
        max_window(in, g, y0, y1, x0, x1, o);
        continue;
      }
      // Zeroing first gives an empty window's channels the value 0, the same as max_window.
      std::memset(o, 0, C);
      float* idx = index + (static_cast<std::size_t>(oy) * g.out_w + ox) * C;
      if (y0 >= y1 || x0 >= x1) {
        // The empty window's index points at (y0, x0) clamped to the last row and column; for in_w
        // = 4, C = 2, y = x = 3, channel 1 it is (3 * 4 + 3) * 2 + 1 = 31.
        const int y = std::min(y0, g.in_h - 1), x = std::min(x0, g.in_w - 1);
        for (int c = 0; c < C; ++c)
          idx[c] = static_cast<float>((static_cast<int64_t>(y) * g.in_w + x) * C + c);
        continue;
      }
      for (int c = 0; c < C; ++c) {
        // Below every byte, so the window's first cell is always recorded.
        int best = -1;
        int64_t at = 0;
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            const int v = in[(static_cast<std::size_t>(y) * g.in_w + x) * C + c];
            // Strict comparison keeps the first maximal cell in row-major order when several cells
            // tie.
            if (v > best) {
              best = v;
              at = (static_cast<int64_t>(y) * g.in_w + x) * C + c;
            }
          }
        }
        o[c] = static_cast<uint8_t>(best);
        idx[c] = static_cast<float>(at);
      }
    }
  }
}

namespace {

constexpr const char kNoRecoding[] = "no requantisation between the input's and the output's quantisation";

// The pooled codes into the output's quantisation. B's product is fused into
// its subtraction, one rounding, so that max pooling gives the same codes on
// every build whatever the compiler's contraction setting.
bool maxpool_recode(const _vtensor_* input, const _vtensor_* output, qopt_recoding* r) {
  // Equal scale and zero point need no requantisation at all.
  r->same = input->scale == output->next_scale && input->zero_point == output->next_zero_point;
  if (r->same) return true;
  // A real value is scale * (q - z_in); B is the constant term for which (scale * q + B) /
  // next_scale is the output code plus one half, so flooring it rounds.
  const float rounding = (static_cast<float>(output->next_zero_point) + 0.5f) * output->next_scale;
  const float B = std::fma(-input->scale, static_cast<float>(input->zero_point), rounding);
  return requant_fit_affine(input->scale, B, output->next_scale, &r->p);
}

// The task stores pointers, not copies, so the geometry and buffers must stay alive until Run has
// finished.
class qopt_ops_maxpooling_nhwc_task : public cpu_task {
 public:
  qopt_ops_maxpooling_nhwc_task(const uint8_t* in, const pool_geometry* g, uint8_t* out, float* index,
                                int begin, int end)
      : in_(in), g_(g), out_(out), index_(index), begin_(begin), end_(end) {}
  void Run() override { qopt_maxpool_rows(in_, *g_, out_, index_, begin_, end_); }

 private:
  const uint8_t* in_;
  const pool_geometry* g_;
  uint8_t* out_;
  float* index_;
  int begin_, end_;
};

}  // namespace

int qopt_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (!param || !op_pair_usable(zest_log_source, name, input, output))
    return qopt_refuse(zest_log_source, name, "no pooling to do");
  // The raised pads are this call's own; the caller's record is not written.
  pool_geometry g = pool_geometry_of(*param, *input, *output);
  // For pad_top = 1 and pad_bottom = 0, bottom becomes 1; a larger bottom pad is kept.
  g.pad_bottom = std::max(g.pad_bottom, g.pad_top);
  g.pad_right = std::max(g.pad_right, g.pad_left);
  // valid(): every window starts inside the padded input, so none is empty.
  if (output->n != input->n || output->c != input->c || !g.valid()) {
    return op_shape_mismatch(zest_log_source, name, input, output, g.kernel_h, ERR_QOPT_PARAM);
  }
  avgpool_divisor d;
  // The full window's divisor is checked here so a kernel without one is refused before any buffer
  // is touched.
  if (!avgpool_divisor_of(int64_t(g.kernel_h) * g.kernel_w, &d))
    return qopt_refuse(zest_log_source, name, "no divisor for the window");
  qopt_recoding r;
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  const int32_t err = qopt_recode_buffers(zest_log_source, name, kNoRecoding, input, output, &r, &in, &out);
  if (err != 0) return err;
  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.channels;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.channels;
  // Images are pooled one after another on the calling thread; each image is in_image or out_image
  // bytes further on.
  for (int b = 0; b < g.batch; ++b)
    qopt_avgpool_image(in + b * in_image, g, r.same ? nullptr : &r.p, out + b * out_image);
  output->apply_next_quant();
  return 0;
}

int qopt_ops_maxpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices, const opp_pooling* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (!param || !op_pair_usable(zest_log_source, name, input, output))
    return qopt_refuse(zest_log_source, name, "no pooling to do");
  const pool_geometry g = pool_geometry_of(*param, *input, *output);
  // No valid() check here: windows may be empty, and qopt_maxpool_rows gives them 0.
  if (output->n != input->n || output->c != input->c || g.kernel_h < 1 || g.kernel_w < 1 || g.stride_h < 1 ||
      g.stride_w < 1 || g.pad_top < 0 || g.pad_left < 0) {
    return op_shape_mismatch(zest_log_source, name, input, output, g.kernel_h, ERR_QOPT_PARAM);
  }
  // The index tensor must be separate from both data tensors and hold one value per output
  // element.
  if (indices && (indices == input || indices == output || indices->checked_count() != output->count())) {
    return qopt_refuse(zest_log_source, name, "the index tensor does not match the output");
  }
  qopt_recoding r;
  // The recoding is decided before any buffer is fetched, so a refusal leaves the output
  // untouched.
  if (!maxpool_recode(input, output, &r)) return qopt_refuse(zest_log_source, name, kNoRecoding);
  const uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  if (!op_u8_buffers(zest_log_source, name, input, output, LAYOUT_NHWC, &in, &out)) return ERR_QOPT_PARAM;
  float* index = nullptr;
  if (indices) {
    index = indices->f32_data(LAYOUT_INDEX_NHWC, true);
    if (!index) return qopt_refuse(zest_log_source, name, "no buffer for the index tensor");
    op_index_shape(indices, input);
  }

  const std::size_t in_image = static_cast<std::size_t>(g.in_h) * g.in_w * g.channels;
  const std::size_t out_image = static_cast<std::size_t>(g.out_h) * g.out_w * g.channels;
  // The split count comes from the total comparisons, out_h * out_w * channels * kernel_h *
  // kernel_w, measured against QOPT_MAC_GRAIN; each image's out_h rows are then shared among that
  // many tasks.
  const int parts = qopt_task_batch::parts(
      ws, int64_t{g.out_h} * g.out_w * g.channels * g.kernel_h * g.kernel_w, QOPT_MAC_GRAIN);
  for (int b = 0; b < g.batch; ++b) {
    qopt_run_split<qopt_ops_maxpooling_nhwc_task>(ws, parts, g.out_h, in + b * in_image, &g,
                                                  out + b * out_image,
                                                  index ? index + b * out_image : nullptr);
  }
  // Pooling runs in the input's codes; the whole output, every image, is then requantised in place
  // in one pass, and the indices are unaffected.
  if (!r.same) requantize_u8(out, out, output->count(), r.p.mult, r.p.offset, r.p.shift);
  output->apply_next_quant();
  return 0;
}
