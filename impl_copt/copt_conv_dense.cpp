// General float NHWC convolutions that read a zero-bordered copy of the
// input plane: 3x3 stride-1 V8 and common V4 (rows over the pool), packed V8
// and generic (calling thread).
#include "copt_conv.h"
#include "copt_conv_kernel.h"
#include "half.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("impl_copt/copt_conv_nhwc");

namespace {

// The input image as the kernels read it: the image itself when no pad is
// set, else a zero-bordered copy rebuilt for every image.
class padded_plane {
 public:
  // padded_ is set when any of the four pads is positive; width_ is then the padded row length in
  // pixels, else in_w, and the row kernels use it to step from one plane row to the next.
  padded_plane(_workspace_* ws, const conv_geometry& g) : ws_(ws), g_(g) {
    padded_ = g.pad_top > 0 || g.pad_left > 0 || g.pad_bottom > 0 || g.pad_right > 0;
    width_ = padded_ ? static_cast<int>(g.padded_w()) : g.in_w;
  }
  // copy_ stays null when the image has no pad or reserve failed, so only a buffer that was
  // actually obtained goes back to the workspace.
  ~padded_plane() {
    if (copy_) ws_free(ws_, copy_);
  }
  // False after an ERROR line when the copy cannot be had.
  bool reserve() {
    if (!padded_) return true;
    // One plane's worth of floats serves every image of the batch; e.g. a 4x4 image of 3 channels
    // with a pad of 1 on each side takes 6 * 6 * 3 = 108 floats.
    copy_ = copt_scratch(zest_log_source, ws_, g_.padded_h() * g_.padded_w() * g_.in_c);
    return copy_ != nullptr;
  }
  // Each padded call refills the same copy, so all rows of image b must be finished before image b
  // + 1 is requested.
  const float* image(const float* in, int b) {
    const float* src = in + int64_t(b) * g_.in_h * g_.in_w * g_.in_c;
    // With no pad the kernels read the caller's input in place, b whole images of in_h * in_w *
    // in_c floats from its start.
    if (!padded_) return src;
    pad_plane_f32(src, copy_, g_.in_w, g_.in_h, g_.in_c, g_.pad_left, g_.pad_right, g_.pad_top,
                  g_.pad_bottom);
    return copy_;
  }
  int width() const { return width_; }

 private:
  _workspace_* ws_;
  conv_geometry g_;
  bool padded_ = false;
  int width_ = 0;
  float* copy_ = nullptr;
};

// What the row tasks of one image share.
struct dense_job {
  conv_geometry g;
  const float* plane;  // padded image, `plane_w` pixels a row
  int plane_w;
  const float* w;  // packed or as stored, per variant
  const float* bias;
  float* out;  // the image's output
  copt_clamp clamp;
};

// Floats in one filter: with groups, each filter sees only in_c / group channels; e.g. a 3x3
// kernel over 16 channels in 2 groups gives 3 * 3 * 8 = 72.
int64_t filter_size(const conv_geometry& g) { return int64_t(g.kernel_h) * g.kernel_w * (g.in_c / g.group); }

// Each block is four output pixels by eight filters. The input column offset is x * c, so the four
// pixels are neighbouring plane pixels, and only the row offset uses stride_h.
void conv3x3_s1_v8_rows(const dense_job& j, int, int r0, int r1) {
  const conv_geometry& g = j.g;
  const int c = g.in_c;
  const int64_t k = filter_size(g);
  const int64_t prow = int64_t(j.plane_w) * c;
  for (int r = r0; r < r1; ++r) {
    float* orow = j.out + int64_t(r) * g.out_w * g.out_c;
    for (int x = 0; x < g.out_w; x += 4) {
      for (int o = 0; o < g.out_c; o += 8) {
        copt_block4x8 acc;
        acc.init(j.bias + o);
        // The eight filters' packed weights begin at o * k. They are read 8 floats at a time in
        // the loops' order of ky, channel block, kx and channel, so this loop order and the
        // packing order must stay in step.
        const float* wp = j.w + o * k;
        for (int ky = 0; ky < 3; ++ky) {
          const float* ip = j.plane + (int64_t(r) * g.stride_h + ky) * prow + int64_t(x) * c;
          for (int cb = 0; cb < c; cb += 4) {
            for (int kx = 0; kx < 3; ++kx) {
              const float* px = ip + int64_t(kx) * c + cb;
              // The four values are one channel of pixels x .. x + 3, which lie in_c floats apart
              // in the plane.
              for (int ci = 0; ci < 4; ++ci, wp += 8)
                acc.mac(wp, px[ci], px[c + ci], px[2 * c + ci], px[3 * c + ci]);
            }
          }
        }
        acc.store(orow + int64_t(x) * g.out_c + o, g.out_c, j.clamp);
      }
    }
  }
}

// Each step is two output pixels by four filters, with weights read as stored: filter o starts at
// o * k and is laid out [ky][kx][channel].
void common_v4_rows(const dense_job& j, int, int r0, int r1) {
  const conv_geometry& g = j.g;
  const int c = g.in_c;
  const int cw4 = c & ~3;
  const int64_t k = filter_size(g);
  const int64_t prow = int64_t(j.plane_w) * c;
  // The distance in floats between horizontally adjacent output pixels; e.g. stride_w 2 over 3
  // channels puts pixel x + 1 six floats after pixel x.
  const int64_t step = int64_t(g.stride_w) * c;
  for (int r = r0; r < r1; ++r) {
    float* orow = j.out + int64_t(r) * g.out_w * g.out_c;
    for (int x = 0; x < g.out_w; x += 2) {
      for (int o = 0; o + 4 <= g.out_c; o += 4) {
        // Lane-partial sums of pixel p (x, x + 1) with filter f (o .. o+3).
        float32x4_t a00 = vdupq_n_f32(0.0f), a01 = a00, a02 = a00, a03 = a00;
        float32x4_t a10 = a00, a11 = a00, a12 = a00, a13 = a00;
        // Filters o .. o + 3 lie k floats apart, which is why the loads below add k, 2k and 3k.
        const float* f = j.w + o * k;
        for (int ky = 0; ky < g.kernel_h; ++ky) {
          const float* ip = j.plane + (int64_t(r) * g.stride_h + ky) * prow + int64_t(x) * step;
          for (int kx = 0; kx < g.kernel_w; ++kx) {
            const float* p0 = ip + int64_t(kx) * c;
            const float* p1 = p0 + step;
            const float* f0 = f + (int64_t(ky) * g.kernel_w + kx) * c;
            for (int ci = 0; ci < cw4; ci += 4) {
              const float32x4_t x0 = vld1q_f32(p0 + ci);
              const float32x4_t x1 = vld1q_f32(p1 + ci);
              float32x4_t w = vld1q_f32(f0 + ci);
              a00 = vfmaq_f32(a00, x0, w);
              a10 = vfmaq_f32(a10, x1, w);
              w = vld1q_f32(f0 + k + ci);
              a01 = vfmaq_f32(a01, x0, w);
              a11 = vfmaq_f32(a11, x1, w);
              w = vld1q_f32(f0 + 2 * k + ci);
              a02 = vfmaq_f32(a02, x0, w);
              a12 = vfmaq_f32(a12, x1, w);
              w = vld1q_f32(f0 + 3 * k + ci);
              a03 = vfmaq_f32(a03, x0, w);
              a13 = vfmaq_f32(a13, x1, w);
            }
          }
        }
        const float32x4_t b = vld1q_f32(j.bias + o);
        // copt_lane_sums folds the four accumulators into one vector whose lanes line up with
        // filters o .. o + 3, so the bias vector is added lane by lane before the clamp.
        vst1q_f32(orow + int64_t(x) * g.out_c + o,
                  copt_vclamp(vaddq_f32(copt_lane_sums(a00, a01, a02, a03), b), j.clamp));
        vst1q_f32(orow + int64_t(x + 1) * g.out_c + o,
                  copt_vclamp(vaddq_f32(copt_lane_sums(a10, a11, a12, a13), b), j.clamp));
      }
    }
  }
}

// Each task type binds a row function to dense_job, so copt_launch can share the out_h rows of an
// image among the tasks.
class copt_ops_conv_nhwc_3x3_s1x1_packed_V8_task final
    : public copt_range_task<dense_job, conv3x3_s1_v8_rows> {};
class copt_ops_conv_nhwc_common_V4_task final : public copt_range_task<dense_job, common_v4_rows> {};

// 4 pixels x 8 channels over any kernel and stride, weights from pack_weights_V8.
void packed_v8_rows(const dense_job& j, int r0, int r1) {
  const conv_geometry& g = j.g;
  const int c = g.in_c;
  const int64_t k = filter_size(g);
  const int64_t prow = int64_t(j.plane_w) * c;
  const int64_t step = int64_t(g.stride_w) * c;
  for (int r = r0; r < r1; ++r) {
    float* orow = j.out + int64_t(r) * g.out_w * g.out_c;
    for (int x = 0; x < g.out_w; x += 4) {
      for (int o = 0; o < g.out_c; o += 8) {
        copt_block4x8 acc;
        acc.init(j.bias + o);
        // Unlike the 3x3 packing, this layout is walked ky, kx, channel, with no channel blocks
        // and 8 floats per step.
        const float* wp = j.w + o * k;
        for (int ky = 0; ky < g.kernel_h; ++ky) {
          // stride_w enters through step, so the four pixels are step floats apart rather than
          // in_c.
          const float* ip = j.plane + (int64_t(r) * g.stride_h + ky) * prow + int64_t(x) * step;
          for (int kx = 0; kx < g.kernel_w; ++kx) {
            const float* px = ip + int64_t(kx) * c;
            for (int ci = 0; ci < c; ++ci, wp += 8) {
              acc.mac(wp, px[ci], px[step + ci], px[2 * step + ci], px[3 * step + ci]);
            }
          }
        }
        acc.store(orow + int64_t(x) * g.out_c + o, g.out_c, j.clamp);
      }
    }
  }
}

// Any geometry: groups, dilations, tails of channels and filters.
void generic_rows(const dense_job& j, int r0, int r1) {
  const conv_geometry& g = j.g;
  const int c = g.in_c;
  // cw channels per group: the filters of group gi read channels gi * cw .. gi * cw + cw - 1 of
  // each pixel, the slice that in0 points at.
  const int cw = c / g.group;
  const int cw4 = cw & ~3;
  const int per_group = g.out_c / g.group;
  const int64_t k = filter_size(g);
  const int64_t prow = int64_t(j.plane_w) * c;
  for (int r = r0; r < r1; ++r) {
    for (int x = 0; x < g.out_w; ++x) {
      float* opx = j.out + (int64_t(r) * g.out_w + x) * g.out_c;
      // The window's top-left float in padded-plane coordinates; the dilation then spaces the taps
      // out from it.
      const float* origin = j.plane + int64_t(r) * g.stride_h * prow + int64_t(x) * g.stride_w * c;
      for (int gi = 0; gi < g.group; ++gi) {
        const float* in0 = origin + int64_t(gi) * cw;
        const int o_end = (gi + 1) * per_group;
        int o = gi * per_group;
        // Blocks of 4 filters, then single filters; `n` filters at a time.
        while (o < o_end) {
          // Filters go four at a time while four remain, then one by one; e.g. 6 filters per group
          // take one block of 4 and two singles.
          const int n = o_end - o >= 4 ? 4 : 1;
          float32x4_t acc[4];
          float tail[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          for (int f = 0; f < n; ++f) acc[f] = vdupq_n_f32(0.0f);
          for (int ky = 0; ky < g.kernel_h; ++ky) {
            for (int kx = 0; kx < g.kernel_w; ++kx) {
              const float* px = in0 + int64_t(ky) * g.dilation_h * prow + int64_t(kx) * g.dilation_w * c;
              const int64_t tap = (int64_t(ky) * g.kernel_w + kx) * cw;
              for (int f = 0; f < n; ++f) {
                const float* wf = j.w + (o + f) * k + tap;
                int ci = 0;
                for (; ci < cw4; ci += 4) acc[f] = vfmaq_f32(acc[f], vld1q_f32(px + ci), vld1q_f32(wf + ci));
                // Channels past the last multiple of 4 are summed in scalar floats and added to
                // the vector sum afterwards.
                for (; ci < cw; ++ci) tail[f] += px[ci] * wf[ci];
              }
            }
          }
          for (int f = 0; f < n; ++f) {
            const float v = copt_lane_sum(acc[f]) + tail[f];
            // The bias is optional here: a null bias leaves the dot product as it is.
            opx[o + f] = j.bias ? v + j.bias[o + f] : v;
          }
          o += n;
        }
      }
    }
  }
}

// Logs the variant's name and returns ERR_COPT_PARAM for the caller to pass on.
int param_error(const char* variant) {
  ZLOG(ZEST_LOG_ERROR, "%s: geometry outside what it computes", variant);
  return ERR_COPT_PARAM;
}

// Runs a row kernel over every image: the plane is made once per image and
// the rows of threaded variants are split over n tasks.
template <class Task>
int run_rows(_workspace_* ws, const copt_conv_args& a, const float* w, int tasks) {
  // The plane is reserved before any image, so a failed allocation returns ERR_COPT_MALLOC before
  // any output is written.
  padded_plane plane(ws, a.g);
  if (!plane.reserve()) return ERR_COPT_MALLOC;
  // plane and out are filled in per image inside the loop; the clamp is built once here from the
  // fused activation and act_max.
  dense_job job{a.g, nullptr, plane.width(), w, a.bias, nullptr, copt_clamp_of(a.act_fused, a.act_max)};
  for (int b = 0; b < a.g.batch; ++b) {
    job.plane = plane.image(a.in, b);
    job.out = a.out + int64_t(b) * a.g.out_h * a.g.out_w * a.g.out_c;
    // One launch per image, each covering all of its out_h output rows.
    copt_launch<Task>(ws, job, a.g.out_h, tasks);
  }
  return 0;
}

// The single-thread variants' row loop, run as one share.
template <void (*Rows)(const dense_job&, int, int)>
void whole(const dense_job& j, int, int r0, int r1) {
  // Drops the task index that the range task passes, since these row loops use no per-task
  // buffers.
  Rows(j, r0, r1);
}
class packed_v8_image final : public copt_range_task<dense_job, whole<packed_v8_rows>> {};
class generic_image final : public copt_range_task<dense_job, whole<generic_rows>> {};

// Packed weights for the duration of one call.
class packed_weights {
 public:
  // data_ is null when the out_c * filter_size floats cannot be had; callers check data() before
  // they pack.
  packed_weights(_workspace_* ws, const conv_geometry& g)
      : ws_(ws), data_(copt_scratch(zest_log_source, ws, int64_t(g.out_c) * filter_size(g))) {}
  // Runs when the calling entry point returns, which is after run_rows has used the packed weights
  // for every image.
  ~packed_weights() {
    if (data_) ws_free(ws_, data_);
  }
  float* data() const { return data_; }

 private:
  _workspace_* ws_;
  float* data_;
};

}  // namespace

int copt_ops_conv_nhwc_3x3_s1x1_packed_V8(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::conv3x3_s1_packed_V8, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_3x3_s1x1_packed_V8");
  // Packing needs a buffer of its own because the kernel reads 8 floats per tap and channel, one
  // per filter, rather than a.weight's layout.
  packed_weights packed(ws, a.g);
  if (!packed.data()) return ERR_COPT_MALLOC;
  pack_weights_3x3_V8(a.weight, packed.data(), a.g.kernel_w, a.g.kernel_h, a.g.in_c, a.g.out_c);
  return run_rows<copt_ops_conv_nhwc_3x3_s1x1_packed_V8_task>(ws, a, packed.data(), copt_threads(ws));
}

int copt_ops_conv_nhwc_common_V4(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::common_V4, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_common_V4");
  // No packing: common_v4_rows reads a.weight directly.
  return run_rows<copt_ops_conv_nhwc_common_V4_task>(ws, a, a.weight, copt_threads(ws));
}

int copt_ops_conv_nhwc_packed_V8(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::packed_V8, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_packed_V8");
  packed_weights packed(ws, a.g);
  if (!packed.data()) return ERR_COPT_MALLOC;
  pack_weights_V8(a.weight, packed.data(), a.g.kernel_w, a.g.kernel_h, a.g.in_c, a.g.out_c);
  // A task count of 1, so each image's rows run as a single share.
  return run_rows<packed_v8_image>(ws, a, packed.data(), 1);
}

int copt_ops_conv_nhwc_generic(_workspace_* ws, const copt_conv_args& a) {
  if (!copt_conv_accepts(copt_conv_variant::generic, a.g, a.bias))
    return param_error("copt_ops_conv_nhwc_generic");
  // Also one task per image; a.weight is used unpacked and generic_rows handles the groups itself.
  return run_rows<generic_image>(ws, a, a.weight, 1);
}
