// Float max and average pooling. Every window is clipped to the input
// (the bottom and right pads are never read); a window that misses the
// input gives the lowest float to max pooling and 0 to average pooling.
#include <algorithm>
#include <cfloat>

#include "copt_entry.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "geometry.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"
#include "zest_neon.h"

ZEST_LOG_SOURCE("impl_copt/copt_pooling");

namespace {

// The most negative finite float (-FLT_MAX): the starting maximum, which any larger input value
// replaces and a window without pixels keeps.
constexpr float kLowest = -3.4028235e38f;

// The record's fields every kernel reads, and the output one image and
// channel count with the input.
bool pooling_fits(const char* name, const _vtensor_* in, const _vtensor_* out, const opp_pooling* p) {
  // A null record or an unusable input/output pair fails here, without the shape report below.
  if (!p || !op_pair_usable(zest_log_source, name, in, out)) return false;
  // The geometry must pass fields_ok and the output must keep the input's n and c; only h and w
  // may differ.
  if (!pool_geometry_of(*p, *in, *out).fields_ok() || in->n != out->n || in->c != out->c) {
    op_shape_mismatch(zest_log_source, name, in, out, p->kernel_h, ERR_COPT_PARAM);
    return false;
  }
  return true;
}

// The entry's steps before its kernel: the call count, the shape checks (an
// index output, when given, has the output's dims and is not the input) and
// the buffers, NHWC ones kept. True when the entry must return *ret now.
bool pool_begin(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const _vtensor_* idx,
                const opp_pooling* p, int layout, const float** src, float** dst, int* ret) {
  // op_enter goes first and may end the entry with its own code before any check.
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, ret)) return true;
  if (!pooling_fits(name, in, out, p) ||
      (idx && (!copt_same_dims(zest_log_source, name, idx, out) || idx == in))) {
    *ret = ERR_COPT_PARAM;
    return true;
  }
  if (!copt_fetch(zest_log_source, name, in, out, layout, layout == LAYOUT_NHWC, src, dst)) {
    *ret = ERR_COPT_MALLOC;
    return true;
  }
  return false;
}

// ---- NCHW max --------------------------------------------------------------------------

// One plane; four outputs a step where stride_w is 1 and the windows lie
// wholly inside the input, the others on clipped windows (same values).
void max_plane_nchw(const pool_geometry& g, const float* in, float* out) {
  // The first window of the row is taken only for its vertical span; full_rows is true when that
  // span is the whole kernel_h.
  for (int oy = 0; oy < g.out_h; ++oy) {
    const pool_window rows = g.window(oy, 0);
    const bool full_rows = rows.y1 - rows.y0 == g.kernel_h;
    int ox = 0;
    while (ox < g.out_w) {
      const pool_window w = g.window(oy, ox);
      // The vector path needs stride 1, an unclipped window at ox and the window of ox + 3 ending
      // inside the row, so lane l of vld1q_f32(row + kx) is input x0 + l + kx, a pixel of output
      // ox + l's window; with kernel_w 3, lane 0 covers x0..x0+2 and lane 3 covers x0+3..x0+5.
      if (full_rows && g.stride_w == 1 && w.x1 - w.x0 == g.kernel_w && ox + 4 <= g.out_w &&
          g.window_x(ox + 3) + g.kernel_w <= g.in_w) {
        float32x4_t m = vdupq_n_f32(kLowest);
        for (int y = w.y0; y < w.y1; ++y) {
          const float* row = in + int64_t(y) * g.in_w + w.x0;
          for (int kx = 0; kx < g.kernel_w; ++kx) m = vmaxq_f32(m, vld1q_f32(row + kx));
        }
        vst1q_f32(out + int64_t(oy) * g.out_w + ox, m);
        ox += 4;
        continue;
      }
      // Clipped windows, and the last outputs of a row when fewer than four remain, take this path
      // one output at a time.
      float m = kLowest;
      for (int y = w.y0; y < w.y1; ++y)
        for (int x = w.x0; x < w.x1; ++x) m = std::max(m, in[int64_t(y) * g.in_w + x]);
      out[int64_t(oy) * g.out_w + ox] = m;
      ++ox;
    }
  }
}

}  // namespace

// Runs no op_enter and no shape check; copt_ops_maxpooling_nchw does both before calling it, and p
// must be non-null.
int copt_maxpooling_nchw_compute(_vtensor_* in, _vtensor_* out, const opp_pooling* p) {
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, "maxpooling", in, out, LAYOUT_NCHW, false, &src, &dst))
    return ERR_COPT_MALLOC;
  const pool_geometry g = pool_geometry_of(*p, *in, *out);
  // Every (image, channel) pair is an independent plane, stepped by in->plane() and out->plane().
  const int64_t planes = int64_t(in->n) * in->c;
  for (int64_t i = 0; i < planes; ++i) max_plane_nchw(g, src + i * in->plane(), dst + i * out->plane());
  return 0;
}

// Entered from copt_ops_maxpooling_nchw when idx is given; on this path pool_begin does the
// op_enter and the checks.
int copt_ops_maxpooling_nchw_indics(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                    _vtensor_* idx, const opp_pooling* p) {
  int ret = 0;
  const float* src = nullptr;
  float* dst = nullptr;
  if (pool_begin(name, ws, in, out, idx, p, LAYOUT_NCHW, &src, &dst, &ret)) return ret;
  float* pos = idx->f32_data(LAYOUT_NCHW, false);
  if (!pos) return ERR_COPT_MALLOC;
  const pool_geometry g = pool_geometry_of(*p, *in, *out);
  const int64_t planes = int64_t(in->n) * in->c;
  for (int64_t i = 0; i < planes; ++i) {
    const float* x = src + i * in->plane();
    for (int oy = 0; oy < g.out_h; ++oy)
      for (int ox = 0; ox < g.out_w; ++ox) {
        const pool_window w = g.window(oy, ox);
        float m = kLowest;
        int at = 0;
        for (int y = w.y0; y < w.y1; ++y)
          for (int xx = w.x0; xx < w.x1; ++xx) {
            // Strict > keeps the first maximum in row order; an empty window leaves the value
            // kLowest and the index 0.
            if (x[y * g.in_w + xx] > m) {
              m = x[y * g.in_w + xx];
              // The index is the flat position inside the plane: with in_w 5 a maximum at row 2,
              // column 3 records 13, stored as a float.
              at = y * g.in_w + xx;
            }
          }
        const int64_t o = i * out->plane() + int64_t(oy) * g.out_w + ox;
        dst[o] = m;
        pos[o] = static_cast<float>(at);
      }
  }
  return 0;
}

int copt_ops_maxpooling_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* idx,
                             const opp_pooling* p) {
  // idx picks the path before op_enter, since the index path's pool_begin calls op_enter itself.
  if (idx) return copt_ops_maxpooling_nchw_indics(name, ws, in, out, idx, p);
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!pooling_fits(name, in, out, p)) return ERR_COPT_PARAM;
  return copt_maxpooling_nchw_compute(in, out, p);
}

// ---- NHWC max ----------------------------------------------------------------------------

namespace {

// Geometry plus the base pointers of one image, reset for each image before its launch.
struct max_nhwc_job {
  pool_geometry g;
  const float* in;  // the image's input
  float* out;
};

// Max over the window for Vectors groups of four channels starting at c, one register per group,
// stored at y + c.
template <int Vectors>
void max_block(const max_nhwc_job& j, const pool_window& w, int c, float* y) {
  float32x4_t m[Vectors];
  for (auto& v : m) v = vdupq_n_f32(kLowest);
  for (int yy = w.y0; yy < w.y1; ++yy)
    for (int x = w.x0; x < w.x1; ++x) {
      const float* px = j.in + (int64_t(yy) * j.g.in_w + x) * j.g.channels + c;
      for (int v = 0; v < Vectors; ++v) m[v] = vmaxq_f32(m[v], vld1q_f32(px + 4 * v));
    }
  for (int v = 0; v < Vectors; ++v) vst1q_f32(y + c + 4 * v, m[v]);
}

// Output rows r0 up to r1 (exclusive) of one image; the int before them is not read.
void max_nhwc_rows(const max_nhwc_job& j, int, int r0, int r1) {
  const int c = j.g.channels;
  for (int oy = r0; oy < r1; ++oy)
    for (int ox = 0; ox < j.g.out_w; ++ox) {
      const pool_window w = j.g.window(oy, ox);
      float* y = j.out + (int64_t(oy) * j.g.out_w + ox) * c;
      int ch = 0;
      // Channels go in blocks of 16, then at most one of 8 and one of 4, then singly: c 29 gives
      // 0-15, 16-23, 24-27 and 28.
      for (; ch + 16 <= c; ch += 16) max_block<4>(j, w, ch, y);
      if (ch + 8 <= c) max_block<2>(j, w, ch, y), ch += 8;
      if (ch + 4 <= c) max_block<1>(j, w, ch, y), ch += 4;
      for (; ch < c; ++ch) {
        float m = kLowest;
        for (int yy = w.y0; yy < w.y1; ++yy)
          for (int x = w.x0; x < w.x1; ++x) m = std::max(m, j.in[(int64_t(yy) * j.g.in_w + x) * c + ch]);
        y[ch] = m;
      }
    }
}

}  // namespace

class copt_ops_maxpooling_nhwc_no_indics_task final : public copt_range_task<max_nhwc_job, max_nhwc_rows> {};

int copt_ops_maxpooling_nhwc_no_indics(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                       _vtensor_*, const opp_pooling* p) {
  int ret = 0;
  const float* src = nullptr;
  float* dst = nullptr;
  if (pool_begin(name, ws, in, out, nullptr, p, LAYOUT_NHWC, &src, &dst, &ret)) return ret;
  // The job is built once; only its two pointers change per image, offset by offset_nhwc(b).
  max_nhwc_job job{pool_geometry_of(*p, *in, *out), nullptr, nullptr};
  for (int b = 0; b < in->n; ++b) {
    job.in = src + in->offset_nhwc(b);
    job.out = dst + out->offset_nhwc(b);
    // Each image is launched on its own with out->h as the range, so the range bounds
    // max_nhwc_rows receives are output rows.
    copt_launch<copt_ops_maxpooling_nhwc_no_indics_task>(ws, job, out->h, copt_threads(ws));
  }
  return 0;
}

int copt_ops_maxpooling_nhwc_indics(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                    _vtensor_* idx, const opp_pooling* p) {
  int ret = 0;
  const float* src = nullptr;
  float* dst = nullptr;
  if (pool_begin(name, ws, in, out, idx, p, LAYOUT_NHWC, &src, &dst, &ret)) return ret;
  op_index_shape(idx, in);
  // The index buffer uses LAYOUT_INDEX_NHWC and is fetched with the flag set, unlike the NCHW
  // index path.
  float* pos = idx->f32_data(LAYOUT_INDEX_NHWC, true);
  if (!pos) return ERR_COPT_MALLOC;
  const pool_geometry g = pool_geometry_of(*p, *in, *out);
  const int c = in->c;
  for (int b = 0; b < in->n; ++b) {
    const float* x = src + in->offset_nhwc(b);
    const int64_t o_image = out->offset_nhwc(b);
    for (int oy = 0; oy < g.out_h; ++oy)
      for (int ox = 0; ox < g.out_w; ++ox) {
        const pool_window w = g.window(oy, ox);
        for (int ch = 0; ch < c; ++ch) {
          float m = kLowest;
          int at = 0;
          for (int y = w.y0; y < w.y1; ++y)
            for (int xx = w.x0; xx < w.x1; ++xx) {
              // q indexes the image's NHWC buffer including the channel: in_w 4, c 3, y 1, xx 2,
              // ch 1 gives (1*4 + 2)*3 + 1 = 19, and that is what the index output records.
              const int q = (y * g.in_w + xx) * c + ch;
              if (x[q] > m) {
                m = x[q];
                at = q;
              }
            }
          const int64_t o = o_image + (int64_t(oy) * g.out_w + ox) * c + ch;
          dst[o] = m;
          pos[o] = static_cast<float>(at);
        }
      }
  }
  out->apply_next_quant();
  return 0;
}

int copt_ops_maxpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* idx,
                             const opp_pooling* p) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  return idx ? copt_ops_maxpooling_nhwc_indics(name, ws, in, out, idx, p)
             : copt_ops_maxpooling_nhwc_no_indics(name, ws, in, out, idx, p);
}

// ---- Average -------------------------------------------------------------------------------

int copt_ops_avgpooling_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                             const opp_pooling* p) {
  // Each output divides by its clipped window's count, so a 3x3 window clipped to 2x2 at a corner
  // divides its sum by 4 and border outputs average only pixels inside the input.
  int ret = 0;
  const float* src = nullptr;
  float* dst = nullptr;
  if (pool_begin(name, ws, in, out, nullptr, p, LAYOUT_NCHW, &src, &dst, &ret)) return ret;
  const pool_geometry g = pool_geometry_of(*p, *in, *out);
  const int64_t planes = int64_t(in->n) * in->c;
  for (int64_t i = 0; i < planes; ++i) {
    const float* x = src + i * in->plane();
    float* y = dst + i * out->plane();
    for (int oy = 0; oy < g.out_h; ++oy)
      for (int ox = 0; ox < g.out_w; ++ox) {
        const pool_window w = g.window(oy, ox);
        float s = 0.0f;
        for (int yy = w.y0; yy < w.y1; ++yy)
          for (int xx = w.x0; xx < w.x1; ++xx) s += x[yy * g.in_w + xx];
        // A window with no pixels writes 0 instead of dividing by zero.
        y[oy * g.out_w + ox] = w.count() ? s / float(w.count()) : 0.0f;
      }
  }
  return 0;
}

int copt_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                             const opp_pooling* p) {
  int ret = 0;
  const float* src = nullptr;
  float* dst = nullptr;
  if (pool_begin(name, ws, in, out, nullptr, p, LAYOUT_NHWC, &src, &dst, &ret)) return ret;
  const pool_geometry g = pool_geometry_of(*p, *in, *out);
  const int c = in->c;
  for (int b = 0; b < in->n; ++b) {
    const float* x = src + in->offset_nhwc(b);
    for (int oy = 0; oy < g.out_h; ++oy)
      for (int ox = 0; ox < g.out_w; ++ox) {
        const pool_window w = g.window(oy, ox);
        float* y = dst + out->offset_nhwc(b) + (int64_t(oy) * g.out_w + ox) * c;
        // The output pixel is zeroed first and then accumulates every window pixel, four channels
        // at a time and the rest singly.
        std::fill(y, y + c, 0.0f);
        for (int yy = w.y0; yy < w.y1; ++yy)
          for (int xx = w.x0; xx < w.x1; ++xx) {
            const float* px = x + (int64_t(yy) * g.in_w + xx) * c;
            int ch = 0;
            for (; ch + 4 <= c; ch += 4) vst1q_f32(y + ch, vaddq_f32(vld1q_f32(y + ch), vld1q_f32(px + ch)));
            for (; ch < c; ++ch) y[ch] += px[ch];
          }
        // An empty window keeps its zeros.
        const float r = w.count() ? 1.0f / float(w.count()) : 0.0f;
        // One reciprocal per pixel turns the c divisions into multiplications.
        for (int ch = 0; ch < c; ++ch) y[ch] *= r;
      }
  }
  return 0;
}
