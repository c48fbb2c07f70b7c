// Stride-2 convolutions of a 3-channel input (a network's first layer on the
// frame): each task pads the few input rows it needs into row buffers of its
// own and rolls them down the image instead of copying the whole frame.
#include "copt_conv.h"
#include "copt_conv_kernel.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("impl_copt/copt_conv_nhwc");

namespace {

struct ch3_job {
  conv_geometry g;
  const float* in;  // the image's input
  float* out;       // the image's output
  const float* packed;
  const float* bias;
  copt_clamp clamp;
  float* areas;  // k padded rows per task
  int64_t area_floats;
};

// The floats of one window row that 4 stride-2 pixels of a k x k layer read
// (18 + 3k of them) in whole-vector loads, the last one ending at the last
// float: named, never indexed.
struct ch3_row_floats {
  float32x4_t v0, v1, v2, v3, v4, v5, v6, v7, v8;
};

template <int K>
constexpr int ch3_row_count = 18 + 3 * K;
// Vectors 0 .. N-2 at multiples of 4, vector N-1 at count - 4.
template <int K>
constexpr int ch3_row_vectors = (ch3_row_count<K> + 3) / 4;

template <int K>
inline ch3_row_floats load_ch3_row(const float* p) {
  ch3_row_floats r;
  r.v0 = vld1q_f32(p);
  r.v1 = vld1q_f32(p + 4);
  r.v2 = vld1q_f32(p + 8);
  r.v3 = vld1q_f32(p + 12);
  r.v4 = vld1q_f32(p + 16);
  r.v5 = vld1q_f32(p + 20);
  if constexpr (K == 3) {
    r.v6 = vld1q_f32(p + ch3_row_count<K> - 4);
  } else {
    r.v6 = vld1q_f32(p + 24);
    r.v7 = vld1q_f32(p + 28);
    r.v8 = vld1q_f32(p + ch3_row_count<K> - 4);
  }
  return r;
}

// Float F of the row in every lane.
template <int K, int F>
inline float32x4_t ch3_float(const ch3_row_floats& r) {
  constexpr int N = ch3_row_vectors<K>;
  constexpr bool last = F >= 4 * (N - 1);
  constexpr int V = last ? N - 1 : F / 4;
  constexpr int L = last ? F - (ch3_row_count<K> - 4) : F % 4;
  if constexpr (V == 0) return vdupq_laneq_f32(r.v0, L);
  if constexpr (V == 1) return vdupq_laneq_f32(r.v1, L);
  if constexpr (V == 2) return vdupq_laneq_f32(r.v2, L);
  if constexpr (V == 3) return vdupq_laneq_f32(r.v3, L);
  if constexpr (V == 4) return vdupq_laneq_f32(r.v4, L);
  if constexpr (V == 5) return vdupq_laneq_f32(r.v5, L);
  if constexpr (V == 6) return vdupq_laneq_f32(r.v6, L);
  if constexpr (V == 7) return vdupq_laneq_f32(r.v7, L);
  if constexpr (V == 8) return vdupq_laneq_f32(r.v8, L);
}

struct ch3_acc4 {
  float32x4_t a0, a1, a2, a3;
};

// Kernel column KX of one window row, channel by channel, pixel by pixel:
// the fused multiply-adds of each accumulator in the order of the plain loops.
template <int K, int KX>
inline void ch3_column(const ch3_row_floats& r, const float* taps, ch3_acc4& a) {
  const float32x4x3_t w = vld3q_f32(taps + 12 * KX);
  a.a0 = vfmaq_f32(a.a0, w.val[0], (ch3_float<K, 3 * KX>(r)));
  a.a1 = vfmaq_f32(a.a1, w.val[0], (ch3_float<K, 6 + 3 * KX>(r)));
  a.a2 = vfmaq_f32(a.a2, w.val[0], (ch3_float<K, 12 + 3 * KX>(r)));
  a.a3 = vfmaq_f32(a.a3, w.val[0], (ch3_float<K, 18 + 3 * KX>(r)));
  a.a0 = vfmaq_f32(a.a0, w.val[1], (ch3_float<K, 3 * KX + 1>(r)));
  a.a1 = vfmaq_f32(a.a1, w.val[1], (ch3_float<K, 6 + 3 * KX + 1>(r)));
  a.a2 = vfmaq_f32(a.a2, w.val[1], (ch3_float<K, 12 + 3 * KX + 1>(r)));
  a.a3 = vfmaq_f32(a.a3, w.val[1], (ch3_float<K, 18 + 3 * KX + 1>(r)));
  a.a0 = vfmaq_f32(a.a0, w.val[2], (ch3_float<K, 3 * KX + 2>(r)));
  a.a1 = vfmaq_f32(a.a1, w.val[2], (ch3_float<K, 6 + 3 * KX + 2>(r)));
  a.a2 = vfmaq_f32(a.a2, w.val[2], (ch3_float<K, 12 + 3 * KX + 2>(r)));
  a.a3 = vfmaq_f32(a.a3, w.val[2], (ch3_float<K, 18 + 3 * KX + 2>(r)));
}

// One window row (its K taps' weights at `taps`, 12 floats a tap).
template <int K>
inline void ch3_row(const float* row, const float* taps, ch3_acc4& a) {
  const ch3_row_floats r = load_ch3_row<K>(row);
  ch3_column<K, 0>(r, taps, a);
  ch3_column<K, 1>(r, taps, a);
  ch3_column<K, 2>(r, taps, a);
  if constexpr (K == 5) {
    ch3_column<K, 3>(r, taps, a);
    ch3_column<K, 4>(r, taps, a);
  }
}

// Rows [r0, r1) of a k x k layer, 4 pixels x 4 filters a step.
template <int K>
void ch3_rows(const ch3_job& j, int index, int r0, int r1) {
  const conv_geometry& g = j.g;
  copt_row_window win(copt_align16(j.areas + index * j.area_floats), K, j.in, g.in_h, g.in_w, 3, g.pad_left,
                      g.pad_right);
  // A copy: the output's stores could otherwise alias the clamp's bound.
  const copt_clamp clamp = j.clamp;
  for (int r = r0; r < r1; ++r) {
    win.move_to(2 * r - g.pad_top);
    float* orow = j.out + int64_t(r) * g.out_w * g.out_c;
    for (int o = 0; o < g.out_c; o += 4) {
      // A tap's 12 packed floats, the 4 filters' weights of each channel.
      const float* group = j.packed + int64_t(o / 4) * 12 * K * K;
      const float32x4_t b = vld1q_f32(j.bias + o);
      for (int x = 0; x < g.out_w; x += 4) {
        ch3_acc4 a{b, b, b, b};
        for (int ky = 0; ky < K; ++ky) ch3_row<K>(win.row(ky) + 6 * x, group + 12 * K * ky, a);
        float* y = orow + int64_t(x) * g.out_c + o;
        vst1q_f32(y, copt_vclamp(a.a0, clamp));
        vst1q_f32(y + g.out_c, copt_vclamp(a.a1, clamp));
        vst1q_f32(y + 2 * g.out_c, copt_vclamp(a.a2, clamp));
        vst1q_f32(y + 3 * g.out_c, copt_vclamp(a.a3, clamp));
      }
    }
  }
}

class copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4_task final : public copt_range_task<ch3_job, ch3_rows<3>> {};
class copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4_task final : public copt_range_task<ch3_job, ch3_rows<5>> {};

template <class Task, int K>
int run_ch3(_workspace_* ws, const copt_conv_args& a, const char* variant) {
  const copt_conv_variant v = K == 3 ? copt_conv_variant::ch3_3x3_s2 : copt_conv_variant::ch3_5x5_s2;
  if (!copt_conv_accepts(v, a.g, a.bias)) {
    ZLOG(ZEST_LOG_ERROR, "%s: geometry outside what it computes", variant);
    return ERR_COPT_PARAM;
  }
  const int tasks = copt_threads(ws);
  ch3_job job{a.g,     nullptr, nullptr,
              nullptr, a.bias,  copt_clamp_of(a.act_fused, a.act_max, COPT_CLAMP_BOUND),
              nullptr, 0};
  job.area_floats = K * a.g.padded_w() * 3 + 4;
  const int64_t packed_floats = int64_t(K * K * 3) * a.g.out_c;
  float* block = copt_scratch(zest_log_source, ws, tasks * job.area_floats + packed_floats, 32);
  if (!block) return ERR_COPT_MALLOC;
  job.areas = block;
  float* packed = block + tasks * job.area_floats + 4;
  (K == 3 ? pack_weights_3x3_ch3_V4 : pack_weights_5x5_ch3_V4)(a.weight, packed, a.g.out_c);
  job.packed = packed;
  for (int b = 0; b < a.g.batch; ++b) {
    job.in = a.in + int64_t(b) * a.g.in_h * a.g.in_w * 3;
    job.out = a.out + int64_t(b) * a.g.out_h * a.g.out_w * a.g.out_c;
    copt_launch<Task>(ws, job, a.g.out_h, tasks);
  }
  ws_free(ws, block);
  return 0;
}

}  // namespace

int copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4(_workspace_* ws, const copt_conv_args& a) {
  return run_ch3<copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4_task, 3>(
      ws, a, "copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4");
}

int copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4(_workspace_* ws, const copt_conv_args& a) {
  return run_ch3<copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4_task, 5>(
      ws, a, "copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4");
}
