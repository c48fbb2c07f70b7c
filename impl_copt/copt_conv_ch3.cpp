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

// Rows [r0, r1) of a k x k layer, 4 pixels x 4 filters a step.
template <int K>
void ch3_rows(const ch3_job& j, int index, int r0, int r1) {
  const conv_geometry& g = j.g;
  copt_row_window win(copt_align16(j.areas + index * j.area_floats), K, j.in, g.in_h, g.in_w, 3, g.pad_left,
                      g.pad_right);
  float32x4_t wv[K * K][3];
  for (int r = r0; r < r1; ++r) {
    win.move_to(2 * r - g.pad_top);
    float* orow = j.out + int64_t(r) * g.out_w * g.out_c;
    for (int o = 0; o < g.out_c; o += 4) {
      // A tap's 12 packed floats, split into one vector of the 4 filters' weights per channel.
      const float* group = j.packed + int64_t(o / 4) * 12 * K * K;
      for (int t = 0; t < K * K; ++t) {
        const float32x4x3_t v = vld3q_f32(group + 12 * t);
        wv[t][0] = v.val[0];
        wv[t][1] = v.val[1];
        wv[t][2] = v.val[2];
      }
      const float32x4_t b = vld1q_f32(j.bias + o);
      for (int x = 0; x < g.out_w; x += 4) {
        float32x4_t a0 = b, a1 = b, a2 = b, a3 = b;
        for (int ky = 0; ky < K; ++ky) {
          const float* row = win.row(ky) + 6 * x;
          for (int kx = 0; kx < K; ++kx) {
            const float* px = row + 3 * kx;
            for (int c = 0; c < 3; ++c) {
              const float32x4_t w = wv[ky * K + kx][c];
              a0 = vfmaq_f32(a0, w, vdupq_n_f32(px[c]));
              a1 = vfmaq_f32(a1, w, vdupq_n_f32(px[6 + c]));
              a2 = vfmaq_f32(a2, w, vdupq_n_f32(px[12 + c]));
              a3 = vfmaq_f32(a3, w, vdupq_n_f32(px[18 + c]));
            }
          }
        }
        float* y = orow + int64_t(x) * g.out_c + o;
        vst1q_f32(y, copt_vclamp(a0, j.clamp));
        vst1q_f32(y + g.out_c, copt_vclamp(a1, j.clamp));
        vst1q_f32(y + 2 * g.out_c, copt_vclamp(a2, j.clamp));
        vst1q_f32(y + 3 * g.out_c, copt_vclamp(a3, j.clamp));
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
