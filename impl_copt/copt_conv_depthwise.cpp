// Float NHWC depthwise convolutions: every channel filtered with its own
// kernel, weights tap-major ([kh][kw][C], layout code 6).
#include <algorithm>

#include "copt_conv.h"
#include "copt_conv_kernel.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("impl_copt/copt_depthwiseconv_nhwc");

namespace {

struct dw_job {
  conv_geometry g;
  const float* in;  // the image's input
  float* out;       // the image's output
  const float* w;   // [3][3][C]
  const float* bias;
  copt_clamp clamp;
  float* areas;  // 3 padded rows per task
  int64_t area_floats;
};

// A 4-channel group's 9 weights.
struct dw_taps {
  float32x4_t w0, w1, w2, w3, w4, w5, w6, w7, w8;
};

// One pixel's window row (a: its first column) into acc, taps wa, wb, wc.
inline float32x4_t dw_row3(float32x4_t acc, const float* a, int64_t c, float32x4_t wa, float32x4_t wb,
                           float32x4_t wc) {
  acc = vfmaq_f32(acc, wa, vld1q_f32(a));
  acc = vfmaq_f32(acc, wb, vld1q_f32(a + c));
  return vfmaq_f32(acc, wc, vld1q_f32(a + 2 * c));
}

// The same for two neighbouring pixels at stride S, which share 3 - S of
// their columns: 3 + S loads serve both. Each accumulator takes its taps in
// the one-pixel order.
template <int S>
inline void dw_row3_pair(float32x4_t& p, float32x4_t& q, const float* a, int64_t c, float32x4_t wa,
                         float32x4_t wb, float32x4_t wc) {
  const float32x4_t v0 = vld1q_f32(a), v1 = vld1q_f32(a + c), v2 = vld1q_f32(a + 2 * c), v3 = vld1q_f32(a + 3 * c);
  p = vfmaq_f32(p, wa, v0);
  p = vfmaq_f32(p, wb, v1);
  p = vfmaq_f32(p, wc, v2);
  if constexpr (S == 1) {
    q = vfmaq_f32(q, wa, v1);
    q = vfmaq_f32(q, wb, v2);
    q = vfmaq_f32(q, wc, v3);
  } else {
    q = vfmaq_f32(q, wa, v2);
    q = vfmaq_f32(q, wb, v3);
    q = vfmaq_f32(q, wc, vld1q_f32(a + 4 * c));
  }
}

// One output row of a 3x3 layer from its three padded input rows, 4 channels
// at a time with their 9 weights held in registers, two pixels a step.
template <int S>
void dw3x3_row(const dw_job& j, const float* r0, const float* r1, const float* r2, float* out) {
  const int c = j.g.in_c;
  const int out_w = j.g.out_w;
  const int64_t step = int64_t(S) * c;
  // A copy: the output's stores could otherwise alias the clamp's bound.
  const copt_clamp clamp = j.clamp;
  for (int ch = 0; ch < c; ch += 4) {
    const float* w = j.w + ch;
    const dw_taps t{vld1q_f32(w),         vld1q_f32(w + c),     vld1q_f32(w + 2 * c),
                    vld1q_f32(w + 3 * c), vld1q_f32(w + 4 * c), vld1q_f32(w + 5 * c),
                    vld1q_f32(w + 6 * c), vld1q_f32(w + 7 * c), vld1q_f32(w + 8 * c)};
    const float32x4_t b = j.bias ? vld1q_f32(j.bias + ch) : vdupq_n_f32(0.0f);
    const float* a0 = r0 + ch;
    const float* a1 = r1 + ch;
    const float* a2 = r2 + ch;
    float* y = out + ch;
    int x = 0;
    for (; x + 2 <= out_w; x += 2, a0 += 2 * step, a1 += 2 * step, a2 += 2 * step, y += 2 * c) {
      float32x4_t p = b, q = b;
      dw_row3_pair<S>(p, q, a0, c, t.w0, t.w1, t.w2);
      dw_row3_pair<S>(p, q, a1, c, t.w3, t.w4, t.w5);
      dw_row3_pair<S>(p, q, a2, c, t.w6, t.w7, t.w8);
      vst1q_f32(y, copt_vclamp(p, clamp));
      vst1q_f32(y + c, copt_vclamp(q, clamp));
    }
    if (x < out_w) {
      float32x4_t acc = dw_row3(b, a0, c, t.w0, t.w1, t.w2);
      acc = dw_row3(acc, a1, c, t.w3, t.w4, t.w5);
      acc = dw_row3(acc, a2, c, t.w6, t.w7, t.w8);
      vst1q_f32(y, copt_vclamp(acc, clamp));
    }
  }
}

void dw3x3_rows(const dw_job& j, int index, int y0, int y1) {
  const conv_geometry& g = j.g;
  copt_row_window win(copt_align16(j.areas + index * j.area_floats), 3, j.in, g.in_h, g.in_w, g.in_c,
                      g.pad_left, g.pad_right);
  for (int y = y0; y < y1; ++y) {
    win.move_to(y * g.stride_h - g.pad_top);
    float* out = j.out + int64_t(y) * g.out_w * g.out_c;
    if (g.stride_w == 1) {
      dw3x3_row<1>(j, win.row(0), win.row(1), win.row(2), out);
    } else {
      dw3x3_row<2>(j, win.row(0), win.row(1), win.row(2), out);
    }
  }
}

class copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2_task final : public copt_range_task<dw_job, dw3x3_rows> {};
class copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8_task final : public copt_range_task<dw_job, dw3x3_rows> {};

// One channel block of `lanes` (16, 8 or 4) over a clipped window.
template <int Vectors>
void dw_block(const dw_job& j, int64_t origin, const float* w_tap, int ky0, int ky1, int kx0, int kx1, int ch,
              float* out) {
  const conv_geometry& g = j.g;
  const int c = g.in_c;
  float32x4_t acc[Vectors];
  for (int v = 0; v < Vectors; ++v) acc[v] = j.bias ? vld1q_f32(j.bias + ch + 4 * v) : vdupq_n_f32(0.0f);
  for (int ky = ky0; ky <= ky1; ++ky) {
    for (int kx = kx0; kx <= kx1; ++kx) {
      const float* x =
          j.in + origin + (int64_t(ky) * g.dilation_h * g.in_w + int64_t(kx) * g.dilation_w) * c + ch;
      const float* w = w_tap + (int64_t(ky) * g.kernel_w + kx) * c + ch;
      for (int v = 0; v < Vectors; ++v)
        acc[v] = vfmaq_f32(acc[v], vld1q_f32(w + 4 * v), vld1q_f32(x + 4 * v));
    }
  }
  for (int v = 0; v < Vectors; ++v) vst1q_f32(out + ch + 4 * v, copt_vclamp(acc[v], j.clamp));
}

// First and last tap whose input position t + k * d lies in [0, size).
void clip_taps(int64_t t, int d, int taps, int size, int* k0, int* k1) {
  const int64_t lo = t < 0 ? (-t + d - 1) / d : 0;
  const int64_t hi = (int64_t(size) - 1 - t) >= 0 ? (int64_t(size) - 1 - t) / d : -1;
  *k0 = static_cast<int>(lo);
  *k1 = static_cast<int>(std::min<int64_t>(taps - 1, hi));
}

void dw_generic_image(const dw_job& j) {
  const conv_geometry& g = j.g;
  const int c = g.in_c;
  const int c16 = c & ~15, c8 = c & ~7, c4 = c & ~3;
  for (int y = 0; y < g.out_h; ++y) {
    const int64_t t = int64_t(y) * g.stride_h - g.pad_top;
    int ky0, ky1;
    clip_taps(t, g.dilation_h, g.kernel_h, g.in_h, &ky0, &ky1);
    for (int x = 0; x < g.out_w; ++x) {
      const int64_t s = int64_t(x) * g.stride_w - g.pad_left;
      int kx0, kx1;
      clip_taps(s, g.dilation_w, g.kernel_w, g.in_w, &kx0, &kx1);
      // Index of the window's origin, possibly outside the image; only clipped taps are read.
      const int64_t origin = (t * g.in_w + s) * c;
      float* out = j.out + (int64_t(y) * g.out_w + x) * g.out_c;
      int ch = 0;
      for (; ch < c16; ch += 16) dw_block<4>(j, origin, j.w, ky0, ky1, kx0, kx1, ch, out);
      if (ch < c8) dw_block<2>(j, origin, j.w, ky0, ky1, kx0, kx1, ch, out), ch += 8;
      if (ch < c4) dw_block<1>(j, origin, j.w, ky0, ky1, kx0, kx1, ch, out), ch += 4;
      for (; ch < c; ++ch) {
        float v = 0.0f;
        for (int ky = ky0; ky <= ky1; ++ky) {
          for (int kx = kx0; kx <= kx1; ++kx) {
            v += j.w[(int64_t(ky) * g.kernel_w + kx) * c + ch] *
                 j.in[origin + (int64_t(ky) * g.dilation_h * g.in_w + int64_t(kx) * g.dilation_w) * c + ch];
          }
        }
        if (j.bias) v += j.bias[ch];
        out[ch] = j.clamp.apply(v);
      }
    }
  }
}

int param_error(const char* variant) {
  ZLOG(ZEST_LOG_ERROR, "%s: geometry outside what it computes", variant);
  return ERR_COPT_PARAM;
}

dw_job job_of(const copt_conv_args& a, const copt_clamp& clamp) {
  return dw_job{a.g, a.in, a.out, a.weight, a.bias, clamp, nullptr, 0};
}

// The 3x3 variants: rows of every image over `tasks` tasks, each task with
// its own three padded rows.
template <class Task>
int run_3x3(_workspace_* ws, const copt_conv_args& a, const copt_clamp& clamp, int tasks) {
  dw_job job = job_of(a, clamp);
  job.area_floats = 3 * a.g.padded_w() * a.g.in_c + 4;
  job.areas = copt_scratch(zest_log_source, ws, tasks * job.area_floats, 16);
  if (!job.areas) return ERR_COPT_MALLOC;
  for (int b = 0; b < a.g.batch; ++b) {
    job.in = a.in + int64_t(b) * a.g.in_h * a.g.in_w * a.g.in_c;
    job.out = a.out + int64_t(b) * a.g.out_h * a.g.out_w * a.g.out_c;
    copt_launch<Task>(ws, job, a.g.out_h, tasks);
  }
  ws_free(ws, job.areas);
  return 0;
}

// One task for every thread when each gets more than `min_rows` rows, else one.
int row_tasks(_workspace_* ws, int rows, int min_rows) {
  const int n = copt_threads(ws);
  return rows / n <= min_rows ? 1 : n;
}

}  // namespace

int copt_ops_depthwiseconv_nhwc(_workspace_* ws, const copt_conv_args& a) {
  // It and the variant it picks each count the call.
  if (ws) ws->call_index += 2;
  switch (select_copt_depthwise_variant(a.g, a.bias != nullptr)) {
    case copt_depthwise_variant::s1_V2:
      return copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2(ws, a);
    case copt_depthwise_variant::s1:
      return copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8(ws, a);
    case copt_depthwise_variant::s2:
      return copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8(ws, a);
    case copt_depthwise_variant::generic:
      break;
  }
  return copt_ops_depthwiseconv_nhwc_generic(ws, a);
}

int copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_depthwise_accepts(copt_depthwise_variant::s1_V2, a.g, a.bias))
    return param_error("copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2");
  const copt_clamp clamp = copt_clamp_of(a.act_fused, a.act_max, COPT_CLAMP_BOUND);
  return run_3x3<copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2_task>(ws, a, clamp, row_tasks(ws, a.g.out_h, 3));
}

int copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_depthwise_accepts(copt_depthwise_variant::s1, a.g, a.bias))
    return param_error("copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8");
  return run_3x3<copt_ops_depthwiseconv_nhwc_3x3_s1x1_d8_V2_task>(ws, a,
                                                                  copt_clamp_of(a.act_fused, a.act_max), 1);
}

int copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_depthwise_accepts(copt_depthwise_variant::s2, a.g, a.bias))
    return param_error("copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8");
  const copt_clamp clamp = copt_clamp_of(a.act_fused, a.act_max);
  return run_3x3<copt_ops_depthwiseconv_nhwc_3x3_s2x2_d8_task>(ws, a, clamp, row_tasks(ws, a.g.out_h, 7));
}

int copt_ops_depthwiseconv_nhwc_generic(_workspace_* ws, const copt_conv_args& a) {
  (void)ws;
  if (!copt_depthwise_accepts(copt_depthwise_variant::generic, a.g, a.bias))
    return param_error("copt_ops_depthwiseconv_nhwc_generic");
  dw_job job = job_of(a, copt_clamp_of(a.act_fused, a.act_max));
  for (int b = 0; b < a.g.batch; ++b) {
    job.in = a.in + int64_t(b) * a.g.in_h * a.g.in_w * a.g.in_c;
    job.out = a.out + int64_t(b) * a.g.out_h * a.g.out_w * a.g.out_c;
    dw_generic_image(job);
  }
  return 0;
}
