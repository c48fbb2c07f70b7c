// Float NHWC 1x1 stride-1 convolutions: a matrix product over the pixels of
// each image, out[p][o] = bias[o] + sum_k in[p][k] * W[o][k].
#include "copt_conv.h"
#include "copt_conv_kernel.h"
#include "thread_pool.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("impl_copt/copt_conv_1x1");

namespace {

struct pointwise_job {
  const float* in;  // the image's input, `k` floats a pixel
  float* out;       // the image's output, `c_out` floats a pixel
  const float* w;   // packed for V8_0, as stored otherwise
  const float* bias;
  int k, c_out, pixels;
  copt_clamp clamp;
  float* areas;  // V8_1: one packing area per task
  int64_t area_floats;
};

// Filters o .. o+7 (rows of k floats) as k runs of their 8 values.
void pack_rows_v8(const float* w, float* dst, int o, int k) {
  const float* rows = w + int64_t(o) * k;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < 8; ++j) dst[8 * i + j] = rows[int64_t(j) * k + i];
  }
}

// Pixels 4p .. 4p+3 of [q0, q1) quads against the 8 filters at `packed`.
void sweep_v8(const pointwise_job& j, const float* packed, int o, int q0, int q1) {
  const int k = j.k;
  const int c_out = j.c_out;
  // Copies: the output's stores could otherwise alias them.
  const copt_clamp clamp = j.clamp;
  const float* const in = j.in;
  float* const out = j.out;
  for (int q = q0; q < q1; ++q) {
    const float* x = in + int64_t(4 * q) * k;
    copt_block4x8 acc;
    acc.init(j.bias + o);
    int i = 0;
    for (; i + 4 <= k; i += 4) {
      acc.mac4(packed + 8 * i, vld1q_f32(x + i), vld1q_f32(x + k + i), vld1q_f32(x + 2 * k + i),
               vld1q_f32(x + 3 * k + i));
    }
    for (; i < k; ++i) acc.mac(packed + 8 * i, x[i], x[k + i], x[2 * k + i], x[3 * k + i]);
    acc.store(out + int64_t(4 * q) * c_out + o, c_out, clamp);
  }
}

void v8_0_quads(const pointwise_job& j, int, int q0, int q1) {
  for (int o = 0; o < j.c_out; o += 8) sweep_v8(j, j.w + int64_t(o) * j.k, o, q0, q1);
}

void v8_1_blocks(const pointwise_job& j, int index, int b0, int b1) {
  float* area = copt_align16(j.areas + index * j.area_floats);
  for (int b = b0; b < b1; ++b) {
    pack_rows_v8(j.w, area, 8 * b, j.k);
    sweep_v8(j, area, 8 * b, 0, j.pixels / 4);
  }
}

// Dot product of one pixel with one filter: 4 lanes, lanes summed, then the
// bias, then the input channels past the last whole 4.
float dot(const float* x, const float* f, int k, float bias) {
  const int k4 = k & ~3;
  float32x4_t acc = vdupq_n_f32(0.0f);
  for (int i = 0; i < k4; i += 4) acc = vfmaq_f32(acc, vld1q_f32(x + i), vld1q_f32(f + i));
  float v = copt_lane_sum(acc) + bias;
  for (int i = k4; i < k; ++i) v += x[i] * f[i];
  return v;
}

// Four channels at a time, then single ones; a block's lanes are summed and
// its tail products added in the order dot() uses, so a channel's value does
// not depend on the block it falls in.
void v2_channels(const pointwise_job& j, int, int c0, int c1) {
  const int k = j.k;
  const int k4 = k & ~3;
  for (int p = 0; p < j.pixels; ++p) {
    const float* x = j.in + int64_t(p) * k;
    float* y = j.out + int64_t(p) * j.c_out;
    int o = c0;
    for (; o + 4 <= c1; o += 4) {
      const float* w0 = j.w + int64_t(o) * k;
      const float* w1 = w0 + k;
      const float* w2 = w1 + k;
      const float* w3 = w2 + k;
      float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
      for (int i = 0; i < k4; i += 4) {
        const float32x4_t xv = vld1q_f32(x + i);
        a0 = vfmaq_f32(a0, xv, vld1q_f32(w0 + i));
        a1 = vfmaq_f32(a1, xv, vld1q_f32(w1 + i));
        a2 = vfmaq_f32(a2, xv, vld1q_f32(w2 + i));
        a3 = vfmaq_f32(a3, xv, vld1q_f32(w3 + i));
      }
      float32x4_t v =
          vaddq_f32(copt_lane_sums(a0, a1, a2, a3), j.bias ? vld1q_f32(j.bias + o) : vdupq_n_f32(0.0f));
      for (int i = k4; i < k; ++i) {
        const float t[4] = {w0[i], w1[i], w2[i], w3[i]};
        v = vaddq_f32(v, vmulq_f32(vdupq_n_f32(x[i]), vld1q_f32(t)));
      }
      vst1q_f32(y + o, copt_vclamp(v, j.clamp));
    }
    for (; o < c1; ++o) y[o] = j.clamp.apply(dot(x, j.w + int64_t(o) * k, k, j.bias ? j.bias[o] : 0.0f));
  }
}

class copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0_task final : public copt_range_task<pointwise_job, v8_0_quads> {
};
class copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1_task final
    : public copt_range_task<pointwise_job, v8_1_blocks> {};
class copt_ops_conv_nhwc_1x1_s1x1_V2_task final : public copt_range_task<pointwise_job, v2_channels> {};

int param_error(const char* variant) {
  ZLOG(ZEST_LOG_ERROR, "%s: geometry outside what it computes", variant);
  return ERR_COPT_PARAM;
}

pointwise_job job_of(const copt_conv_args& a, const float* w, const copt_clamp& clamp) {
  return pointwise_job{a.in, a.out, w, a.bias, a.g.in_c, a.g.out_c, a.g.out_h * a.g.out_w, clamp, nullptr, 0};
}

// Every image of the batch, one launch each.
template <class Task>
void each_image(_workspace_* ws, const copt_conv_args& a, pointwise_job job, int extent, int tasks) {
  const int64_t in_image = int64_t(job.pixels) * job.k;
  const int64_t out_image = int64_t(job.pixels) * job.c_out;
  for (int b = 0; b < a.g.batch; ++b) {
    job.in = a.in + b * in_image;
    job.out = a.out + b * out_image;
    copt_launch<Task>(ws, job, extent, tasks);
  }
}

}  // namespace

int copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::conv1x1_packed_V8_0, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0");
  // The cached buffer grows to this layer's weights when no set-up pass
  // recorded them before it was first allocated.
  const int64_t count = int64_t(a.g.out_c) * a.g.in_c;
  workers_pools* registry = ws && ws->runtime ? ws->runtime->copt_pools : nullptr;
  if (registry && count > registry->max_weight_count && count <= INT32_MAX) {
    registry->max_weight_count = static_cast<int32_t>(count);
  }
  void* cached = ws_scratch_buffer(ws);
  if (!cached || !registry || registry->max_weight_count < count) {
    ZLOG(ZEST_LOG_ERROR, "no scratch buffer for %lld packed weights", static_cast<long long>(count));
    return ERR_COPT_MALLOC;
  }
  float* packed = copt_align16(cached);
  for (int o = 0; o < a.g.out_c; o += 8) pack_rows_v8(a.weight, packed + int64_t(o) * a.g.in_c, o, a.g.in_c);

  const pointwise_job job = job_of(a, packed, copt_clamp_of(a.act_fused, a.act_max));
  const int quads = job.pixels / 4;
  const int n = copt_threads(ws);
  each_image<copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0_task>(ws, a, job, quads, quads / n > 0 ? n : 1);
  return 0;
}

int copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::conv1x1_packed_V8_1, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1");
  const int n = copt_threads(ws);
  const int blocks = a.g.out_c / 8;
  const int tasks = blocks / n <= 7 ? 1 : n;
  pointwise_job job = job_of(a, a.weight, copt_clamp_of(a.act_fused, a.act_max, COPT_CLAMP_BOUND));
  job.area_floats = 8 * int64_t(a.g.in_c) + 6;
  job.areas = copt_scratch(zest_log_source, ws, tasks * job.area_floats, 16);
  if (!job.areas) return ERR_COPT_MALLOC;
  each_image<copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1_task>(ws, a, job, blocks, tasks);
  ws_free(ws, job.areas);
  return 0;
}

int copt_ops_conv_nhwc_1x1_s1x1_common(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::conv1x1_common, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_1x1_s1x1_common");
  const int k = a.g.in_c;
  float* packed = copt_scratch(zest_log_source, ws, int64_t(k) * a.g.out_c);
  if (!packed) return ERR_COPT_MALLOC;
  // Groups of 4 filters as k runs of their 4 values.
  for (int o = 0; o < a.g.out_c; o += 4) {
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < 4; ++j) packed[int64_t(o) * k + 4 * i + j] = a.weight[int64_t(o + j) * k + i];
    }
  }
  const copt_clamp clamp = copt_clamp_of(a.act_fused, a.act_max);
  const int64_t pixels = int64_t(a.g.out_h) * a.g.out_w;
  for (int64_t p = 0; p < pixels * a.g.batch; p += 4) {
    const float* x = a.in + p * k;
    float* y = a.out + p * a.g.out_c;
    for (int o = 0; o < a.g.out_c; o += 4) {
      const float* w = packed + int64_t(o) * k;
      float32x4_t acc0 = vld1q_f32(a.bias + o);
      float32x4_t acc1 = acc0, acc2 = acc0, acc3 = acc0;
      for (int i = 0; i < k; ++i) {
        const float32x4_t wv = vld1q_f32(w + 4 * i);
        acc0 = vfmaq_f32(acc0, wv, vdupq_n_f32(x[i]));
        acc1 = vfmaq_f32(acc1, wv, vdupq_n_f32(x[k + i]));
        acc2 = vfmaq_f32(acc2, wv, vdupq_n_f32(x[2 * k + i]));
        acc3 = vfmaq_f32(acc3, wv, vdupq_n_f32(x[3 * k + i]));
      }
      vst1q_f32(y + o, copt_vclamp(acc0, clamp));
      vst1q_f32(y + a.g.out_c + o, copt_vclamp(acc1, clamp));
      vst1q_f32(y + 2 * a.g.out_c + o, copt_vclamp(acc2, clamp));
      vst1q_f32(y + 3 * a.g.out_c + o, copt_vclamp(acc3, clamp));
    }
  }
  ws_free(ws, packed);
  return 0;
}

int copt_ops_conv_nhwc_1x1_s1x1_V2(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::conv1x1_V2, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_1x1_s1x1_V2");
  const pointwise_job job = job_of(a, a.weight, copt_clamp_of(a.act_fused, a.act_max));
  each_image<copt_ops_conv_nhwc_1x1_s1x1_V2_task>(ws, a, job, a.g.out_c, copt_threads(ws));
  return 0;
}
