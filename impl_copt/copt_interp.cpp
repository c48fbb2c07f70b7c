// Bilinear resize without a half-pixel offset: output row oh samples input
// row oh * s_h, s = in / out, or (in - 1) / (out - 1) with aligned corners.
#include <algorithm>
#include <cmath>

#include "copt_entry.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"
#include "zest_memp.h"
#include "zest_neon.h"

ZEST_LOG_SOURCE("impl_copt/copt_interp");

namespace {

float scale_of(int in, int out, bool align) {
  if (out <= 1) return 0.0f;
  return align ? float(in - 1) / float(out - 1) : float(in) / float(out);
}

// First sample, its neighbour (itself at the last one) and the fraction.
struct tap {
  int i0, i1;
  float d;
};
tap tap_of(float f, int size) {
  int i0 = static_cast<int>(f);
  i0 = std::min(std::max(i0, 0), size - 1);
  return tap{i0, i0 < size - 1 ? i0 + 1 : i0, f - float(i0)};
}

bool fits(const char* name, const _vtensor_* in, const _vtensor_* out, const opp_interp* p) {
  if (!p || !op_pair_usable(zest_log_source, name, in, out)) return false;
  if (in->n != out->n || in->c != out->c) {
    op_shape_mismatch(zest_log_source, name, in, out, p->align_corners, ERR_COPT_PARAM);
    return false;
  }
  return true;
}

// The entry's steps before its kernel: the call count, the shape checks, the
// same-size case (a copy keeping the storage kind and quantisation) and the
// buffers, NHWC ones kept. True when the entry must return *ret now.
bool interp_begin(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_interp* p,
                  int layout, const float** src, float** dst, int* ret) {
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, ret)) return true;
  *ret = ERR_COPT_PARAM;
  if (!fits(name, in, out, p)) return true;
  if (in->h == out->h && in->w == out->w) {
    *ret = 0;
    if (in->copy_to(out) != 0) {
      ZLOG(ZEST_LOG_ERROR, "%s: copy failed", name ? name : "");
      *ret = ERR_COPT_MALLOC;
    }
    return true;
  }
  *ret = ERR_COPT_MALLOC;
  if (!copt_fetch(zest_log_source, name, in, out, layout, layout == LAYOUT_NHWC, src, dst)) return true;
  *ret = 0;
  return false;
}

}  // namespace

int copt_ops_interp_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                         const opp_interp* p) {
  int ret = 0;
  const float* src = nullptr;
  float* dst = nullptr;
  if (interp_begin(name, ws, in, out, p, LAYOUT_NCHW, &src, &dst, &ret)) return ret;
  const float sh = scale_of(in->h, out->h, p->align_corners), sw = scale_of(in->w, out->w, p->align_corners);
  const int64_t planes = int64_t(in->n) * in->c, in_plane = in->plane(), out_plane = out->plane();
  for (int oy = 0; oy < out->h; ++oy) {
    const tap ty = tap_of(float(oy) * sh, in->h);
    for (int ox = 0; ox < out->w; ++ox) {
      const tap tx = tap_of(float(ox) * sw, in->w);
      for (int64_t i = 0; i < planes; ++i) {
        const float* x = src + i * in_plane;
        const float top = x[ty.i0 * in->w + tx.i0] * (1.0f - tx.d) + x[ty.i0 * in->w + tx.i1] * tx.d;
        const float bottom = x[ty.i1 * in->w + tx.i0] * (1.0f - tx.d) + x[ty.i1 * in->w + tx.i1] * tx.d;
        dst[i * out_plane + int64_t(oy) * out->w + ox] = top * (1.0f - ty.d) + bottom * ty.d;
      }
    }
  }
  return 0;
}

namespace {

struct interp_job {
  const float* in;  // the image's input
  float* out;
  float* rows;  // two rows of out_w * c floats per task
  int in_w, in_h, c, out_w;
  float sw, sh;
};

// Input row y interpolated along x into out_w pixels; the source column
// grows by s_w from one output column to the next.
void horizontal(const interp_job& j, int y, float* dst) {
  const float* row = j.in + int64_t(y) * j.in_w * j.c;
  float fx = 0.0f;
  for (int ox = 0; ox < j.out_w; ++ox, fx += j.sw) {
    const tap t = tap_of(fx, j.in_w);
    const float* a = row + int64_t(t.i0) * j.c;
    const float* b = row + int64_t(t.i1) * j.c;
    float* y0 = dst + int64_t(ox) * j.c;
    const float32x4_t d = vdupq_n_f32(t.d);
    int ch = 0;
    for (; ch + 4 <= j.c; ch += 4) {
      const float32x4_t va = vld1q_f32(a + ch);
      vst1q_f32(y0 + ch, vmlaq_f32(va, vsubq_f32(vld1q_f32(b + ch), va), d));
    }
    for (; ch < j.c; ++ch) y0[ch] = a[ch] + (b[ch] - a[ch]) * t.d;
  }
}

void interp_rows(const interp_job& j, int index, int r0, int r1) {
  const int64_t row = int64_t(j.out_w) * j.c;
  float* ra = j.rows + 2 * index * row;
  float* rb = ra + row;
  int cached = -1;
  for (int oy = r0; oy < r1; ++oy) {
    const tap t = tap_of(float(oy) * j.sh, j.in_h);
    if (t.i0 != cached) {
      horizontal(j, t.i0, ra);
      horizontal(j, t.i1, rb);
      cached = t.i0;
    }
    float* y = j.out + oy * row;
    const float32x4_t wa = vdupq_n_f32(1.0f - t.d), wb = vdupq_n_f32(t.d);
    int64_t i = 0;
    for (; i + 4 <= row; i += 4)
      vst1q_f32(y + i, vmlaq_f32(vmulq_f32(vld1q_f32(ra + i), wa), vld1q_f32(rb + i), wb));
    for (; i < row; ++i) y[i] = ra[i] * (1.0f - t.d) + rb[i] * t.d;
  }
}

}  // namespace

class copt_ops_interp_nhwc_task final : public copt_range_task<interp_job, interp_rows> {};

int copt_ops_interp_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                         const opp_interp* p) {
  int ret = 0;
  const float* src = nullptr;
  float* dst = nullptr;
  if (interp_begin(name, ws, in, out, p, LAYOUT_NHWC, &src, &dst, &ret)) return ret;
  const int tasks = copt_threads(ws);
  float* rows = copt_scratch(zest_log_source, ws, 2 * int64_t(tasks) * out->w * out->c);
  if (!rows) return ERR_COPT_MALLOC;
  interp_job job{nullptr,
                 nullptr,
                 rows,
                 in->w,
                 in->h,
                 in->c,
                 out->w,
                 scale_of(in->w, out->w, p->align_corners),
                 scale_of(in->h, out->h, p->align_corners)};
  for (int b = 0; b < in->n; ++b) {
    job.in = src + in->offset_nhwc(b);
    job.out = dst + out->offset_nhwc(b);
    copt_launch<copt_ops_interp_nhwc_task>(ws, job, out->h, tasks);
  }
  ws_free(ws, rows);
  return 0;
}
