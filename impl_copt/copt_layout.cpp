// Data movement without arithmetic: reshape, concat, pad, padding,
// tensorflow_split and upsampling. Every shape relation is checked before
// anything is written.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "copt_entry.h"
#include "copt_launch.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_layout");

namespace {

// A null name becomes empty text, so the %s in every ERROR line has a string.
const char* text(const char* s) { return s ? s : ""; }

// Returns ERR_COPT_PARAM so callers can return its result directly. It is also used for failures
// that are not shape errors, such as missing buffers.
int shape_error(const char* name, const char* what) {
  ZLOG(ZEST_LOG_ERROR, "%s: %s", text(name), what);
  return ERR_COPT_PARAM;
}

// memmove copies overlapping ranges correctly. When dst equals src (an output that is its own
// input), nothing moves, and a count of zero or less does nothing.
void copy_floats(float* dst, const float* src, int64_t n) {
  if (n > 0 && dst != src) std::memmove(dst, src, static_cast<size_t>(n) * sizeof(float));
}

// A count of zero or less writes nothing, so pads of width 0 need no test at the call site.
void zero_floats(float* dst, int64_t n) {
  if (n > 0) std::memset(dst, 0, static_cast<size_t>(n) * sizeof(float));
}

// Offset of (n, c, h, w) in a tensor of dims d stored in layout.
struct dims4 {
  int n, c, h, w;
};
dims4 dims_of(const _vtensor_* t) { return dims4{t->n, t->c, t->h, t->w}; }
// Example: dims 1x3x4x5 at (0, 2, 1, 3). NCHW gives ((0*3+2)*4+1)*5+3 = 48. NHWC gives
// ((0*4+1)*5+3)*3+2 = 26.
int64_t offset(const dims4& d, int layout, int n, int c, int h, int w) {
  return layout == LAYOUT_NCHW ? ((int64_t(n) * d.c + c) * d.h + h) * d.w + w
                               : ((int64_t(n) * d.h + h) * d.w + w) * d.c + c;
}

}  // namespace

// ---- reshape --------------------------------------------------------------------------

namespace {

// Both variants flatten in the interleaved order.
int reshape(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  // Only the element count must match, so 1x2x3x4 may become 1x24x1x1.
  if (!copt_same_count(zest_log_source, name, in, out)) return ERR_COPT_PARAM;
  const float* src = nullptr;
  float* dst = nullptr;
  // Both sides are fetched as NHWC whichever entry called, so the flattened order is the same for
  // either. When out is in, the one buffer comes back and copy_floats moves nothing.
  if (!copt_fetch(zest_log_source, name, in, out, LAYOUT_NHWC, false, &src, &dst)) return ERR_COPT_MALLOC;
  copy_floats(dst, src, out->count());
  return 0;
}

}  // namespace

int copt_ops_reshape_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return reshape(name, ws, in, out);
}

int copt_ops_reshape_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return reshape(name, ws, in, out);
}

// ---- concat ---------------------------------------------------------------------------

namespace {

// The inputs fit the output: same n, h, w, channels adding up to the output's.
bool concat_fits(const char* name, std::vector<_vtensor_*>& inputs, const _vtensor_* out) {
  // An empty input list is rejected before the output is examined.
  if (inputs.empty() || !copt_usable(zest_log_source, name, out, "output")) {
    shape_error(name, "concat needs inputs and an output");
    return false;
  }
  int64_t channels = 0;
  for (_vtensor_* in : inputs) {
    if (!copt_usable(zest_log_source, name, in, "input")) return false;
    // An input that is the output is refused, so no input shares the output's buffer while it is
    // being filled.
    if (in == out || in->n != out->n || in->h != out->h || in->w != out->w) {
      shape_error(name, "a concat input does not fit the output's batch and plane");
      return false;
    }
    // The sum is kept in 64 bits, so many inputs cannot overflow before the comparison.
    channels += in->c;
  }
  if (channels != out->c) {
    shape_error(name, "concat inputs' channels do not add up to the output's");
    return false;
  }
  return true;
}

// `in` and `channels` hold k entries each, one per input in concat order. out_c is the output's
// channel count, which is the stride between output pixels.
struct concat_job {
  const float* const* in;
  const int* channels;
  int k;
  float* out;
  int out_c;
};

// Covers pixels p0..p1 across all images. Each output pixel gets input 0's channels, then input
// 1's, and so on. Example: channels {2, 3} with out_c 5 copies in[0][2p..2p+1] and then
// in[1][3p..3p+2] into out[5p..5p+4].
void concat_pixels(const concat_job& j, int, int p0, int p1) {
  for (int64_t p = p0; p < p1; ++p) {
    float* y = j.out + p * j.out_c;
    for (int i = 0; i < j.k; ++i) {
      const int c = j.channels[i];
      copy_floats(y, j.in[i] + p * c, c);
      y += c;
    }
  }
}

}  // namespace

class copt_ops_concat_nhwc_task final : public copt_range_task<concat_job, concat_pixels> {};

int copt_ops_concat_nchw(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!concat_fits(name, inputs, out)) return ERR_COPT_PARAM;
  // The vector is thread_local, so it keeps its capacity across calls on the same thread.
  thread_local std::vector<const float*> srcs;
  float* dst = nullptr;
  if (!copt_fetch_all(zest_log_source, name, inputs, out, LAYOUT_NCHW, false, &srcs, &dst))
    return ERR_COPT_MALLOC;
  const int64_t plane = out->plane();
  for (int b = 0; b < out->n; ++b) {
    // Each output image is the inputs' channel blocks back to back. Image b of input i starts at b
    // * c_i * plane in that input.
    float* y = dst + int64_t(b) * out->c * plane;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int64_t run = int64_t(inputs[i]->c) * plane;
      copy_floats(y, srcs[i] + b * run, run);
      y += run;
    }
  }
  return 0;
}

int copt_ops_concat_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* out) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!concat_fits(name, inputs, out)) return ERR_COPT_PARAM;
  thread_local std::vector<const float*> srcs;
  thread_local std::vector<int> channels;
  float* dst = nullptr;
  if (!copt_fetch_all(zest_log_source, name, inputs, out, LAYOUT_NHWC, true, &srcs, &dst))
    return ERR_COPT_MALLOC;
  // resize can throw. The exception becomes an ERROR line and ERR_COPT_PARAM instead of leaving
  // the entry.
  try {
    channels.resize(inputs.size());
  } catch (const std::exception&) {
    return shape_error(name, "no room for the channel counts");
  }
  for (size_t i = 0; i < inputs.size(); ++i) channels[i] = inputs[i]->c;
  const concat_job job{srcs.data(), channels.data(), static_cast<int>(inputs.size()), dst, out->c};
  // The extent is every pixel of every image, n * h * w, split over the tasks.
  copt_launch<copt_ops_concat_nhwc_task>(ws, job, out->n * out->plane(), copt_threads(ws));
  return 0;
}

// ---- pad and padding ----------------------------------------------------------------------

namespace {

int pad(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pad* p, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!p || !op_pair_usable(zest_log_source, name, in, out)) return ERR_COPT_PARAM;
  const int before[4] = {p->pad_n_before, p->pad_c_before, p->pad_h_before, p->pad_w_before};
  const int after[4] = {p->pad_n_after, p->pad_c_after, p->pad_h_after, p->pad_w_after};
  const int id[4] = {in->n, in->c, in->h, in->w}, od[4] = {out->n, out->c, out->h, out->w};
  for (int a = 0; a < 4; ++a) {
    // Each axis must satisfy in + before + after = out, with neither pad negative. Example on w: 3
    // + 1 + 2 = 6.
    if (before[a] < 0 || after[a] < 0 || int64_t(id[a]) + before[a] + after[a] != od[a]) {
      return op_shape_mismatch(zest_log_source, name, in, out, before[a], ERR_COPT_PARAM);
    }
  }
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, name, in, out, layout, true, &src, &dst)) return ERR_COPT_MALLOC;
  const dims4 di = dims_of(in), dout = dims_of(out);
  // Runs along the innermost dimension: channels of a pixel (NHWC) or columns of a row (NCHW).
  const int inner = layout == LAYOUT_NHWC ? 1 : 3;
  // These are the two middle axes the loops walk: h then w for NHWC, c then h for NCHW. Together
  // with n and the inner axis, they cover every output position.
  const int outer_a = layout == LAYOUT_NHWC ? 2 : 1, outer_b = layout == LAYOUT_NHWC ? 3 : 2;
  const int64_t run_in = id[inner], run_out = od[inner];
  for (int n = 0; n < od[0]; ++n) {
    for (int a = 0; a < od[outer_a]; ++a) {
      for (int b = 0; b < od[outer_b]; ++b) {
        // The inner coordinate stays 0, so y is the start of the output run.
        int coord[4] = {n, 0, 0, 0};
        coord[outer_a] = a;
        coord[outer_b] = b;
        float* y = dst + offset(dout, layout, coord[0], coord[1], coord[2], coord[3]);
        bool inside = true;
        int src_coord[4];
        for (int d = 0; d < 4; ++d) {
          src_coord[d] = coord[d] - before[d];
          // The inner axis is left out because its pads are the zeros written around the copied
          // run.
          if (d != inner && (src_coord[d] < 0 || src_coord[d] >= id[d])) inside = false;
        }
        // The whole run is zeroed when any outer coordinate falls in a pad, including padded
        // images along n.
        if (!inside) {
          zero_floats(y, run_out);
          continue;
        }
        src_coord[inner] = 0;
        // Example: input run 3, before 1, after 2. The output run of 6 gets one zero, the 3 input
        // values, then two zeros.
        zero_floats(y, before[inner]);
        copy_floats(y + before[inner],
                    src + offset(di, layout, src_coord[0], src_coord[1], src_coord[2], src_coord[3]), run_in);
        zero_floats(y + before[inner] + run_in, after[inner]);
      }
    }
  }
  return 0;
}

}  // namespace

int copt_ops_pad_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pad* p) {
  return pad(name, ws, in, out, p, LAYOUT_NCHW);
}

int copt_ops_pad_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pad* p) {
  return pad(name, ws, in, out, p, LAYOUT_NHWC);
}

int copt_ops_padding_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!op_pair_usable(zest_log_source, name, in, out)) return ERR_COPT_PARAM;
  const int64_t k = int64_t(in->c) * in->h * in->w;
  // Each image's k input floats go to the start of its share, per = count / n, and the rest of the
  // share is zeroed. Example: input 2x3x1x1 with output count 10 gives per 5, so image 1 fills
  // 5..7 and 8..9 become zero.
  const int64_t per = out->count() / in->n;
  // The output count must divide evenly by n, and each share must hold a whole input image.
  if (out->count() % in->n != 0 || k > per) {
    return shape_error(name, "padding: an input image does not fit an output share");
  }
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(zest_log_source, name, in, out, LAYOUT_NHWC, true, &src, &dst)) return ERR_COPT_MALLOC;
  for (int i = 0; i < in->n; ++i) {
    copy_floats(dst + i * per, src + i * k, k);
    zero_floats(dst + i * per + k, per - k);
  }
  return 0;
}

// ---- tensorflow_split ---------------------------------------------------------------------

namespace {

int split(const char* name, _workspace_* ws, _vtensor_* in, std::vector<_vtensor_*>& outputs, int axis,
          int layout, bool keep) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  // The axis numbers n, c, h, w as 0 to 3, in that order, whichever layout is used.
  if (axis < 0 || axis > 3 || outputs.empty() || !copt_usable(zest_log_source, name, in, "input")) {
    return shape_error(name, "split needs an input, outputs and an axis 0..3");
  }
  const dims4 di = dims_of(in);
  const int id[4] = {di.n, di.c, di.h, di.w};
  int64_t along = 0;
  // Each output must match the input on the other three axes. `along` sums the outputs' sizes on
  // the axis.
  for (_vtensor_* out : outputs) {
    if (!copt_usable(zest_log_source, name, out, "output") || out == in)
      return shape_error(name, "bad split output");
    const int od[4] = {out->n, out->c, out->h, out->w};
    for (int a = 0; a < 4; ++a) {
      if (a != axis && od[a] != id[a]) return shape_error(name, "a split output differs off the axis");
    }
    along += od[axis];
  }
  // The outputs may cover less than the input along the axis, and the remainder is not read.
  // Example: input c 10 with outputs c 4 and 3 takes channels 0..3 and 4..6 and leaves 7..9.
  if (along > id[axis]) return shape_error(name, "split outputs exceed the input along the axis");
  // The input is fetched once. Each output is fetched in turn, with `keep` passed through.
  const float* src = in->f32_data(layout, false);
  if (!src) return shape_error(name, "no float input");
  int base = 0;
  for (_vtensor_* out : outputs) {
    float* dst = out->f32_data(layout, keep);
    if (!dst) return shape_error(name, "no float output");
    const dims4 d = dims_of(out);
    for (int n = 0; n < d.n; ++n)
      for (int c = 0; c < d.c; ++c)
        for (int h = 0; h < d.h; ++h)
          for (int w = 0; w < d.w; ++w) {
            int s[4] = {n, c, h, w};
            // base shifts the coordinate on the axis to where this output's slice starts in the
            // input.
            s[axis] += base;
            dst[offset(d, layout, n, c, h, w)] = src[offset(di, layout, s[0], s[1], s[2], s[3])];
          }
    const int od[4] = {d.n, d.c, d.h, d.w};
    // Advances base past this output, so the next slice starts right after it.
    base += od[axis];
  }
  return 0;
}

}  // namespace

int copt_ops_tensorflow_split_nchw(const char* name, _workspace_* ws, _vtensor_* in,
                                   std::vector<_vtensor_*>& outputs, int axis) {
  return split(name, ws, in, outputs, axis, LAYOUT_NCHW, false);
}

int copt_ops_tensorflow_split_nhwc(const char* name, _workspace_* ws, _vtensor_* in,
                                   std::vector<_vtensor_*>& outputs, int axis) {
  return split(name, ws, in, outputs, axis, LAYOUT_NHWC, true);
}

// ---- upsampling ---------------------------------------------------------------------------

int copt_upsampling_compute(_vtensor_* in, _vtensor_* out, _vtensor_* idx) {
  const float* src = in->f32_data(LAYOUT_NCHW, false);
  // Each buffer is fetched only if the previous one was, so one null test covers all three.
  const float* pos = src ? idx->f32_data(LAYOUT_NCHW, false) : nullptr;
  float* dst = pos ? out->f32_data(LAYOUT_NCHW, false) : nullptr;
  if (!dst) return shape_error("upsampling", "no float buffers");
  const int64_t plane_in = in->plane(), plane_out = out->plane();
  int64_t skipped = 0;
  for (int i = 0; i < in->n; ++i) {
    float* y = dst + int64_t(i) * out->c * plane_out;
    // Each output image is zeroed first, so positions that no index reaches stay 0.
    zero_floats(y, int64_t(out->c) * plane_out);
    for (int ch = 0; ch < in->c; ++ch) {
      const int64_t at = (int64_t(i) * in->c + ch) * plane_in;
      for (int64_t j = 0; j < plane_in; ++j) {
        // The index is a position within the channel's output plane, truncated toward zero.
        // Example: 7.9 writes position 7.
        const float f = std::trunc(pos[at + j]);
        // An index outside the output plane (or not a number) is skipped, never written through.
        if (!(f >= 0.0f && f < float(plane_out))) {
          ++skipped;
          continue;
        }
        // When two inputs name the same position, the later one in plane order wins.
        y[ch * plane_out + static_cast<int64_t>(f)] = src[at + j];
      }
    }
  }
  if (skipped)
    ZLOG(ZEST_LOG_ERROR, "upsampling: %lld indices outside the output plane skipped", (long long)skipped);
  // Skipped indices are reported, but the call still succeeds.
  return 0;
}

int copt_ops_upsampling_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                             _vtensor_* idx) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  // idx must have the input's exact n, c, h and w and must not be the output. Zeroing each output
  // image before its indices are read would erase them.
  if (!op_pair_usable(zest_log_source, name, in, out) || !copt_same_dims(zest_log_source, name, in, idx) ||
      idx == out) {
    return ERR_COPT_PARAM;
  }
  // Only batch and channels must agree; the output's h and w may differ freely from the input's.
  if (out->n != in->n || out->c != in->c)
    return op_shape_mismatch(zest_log_source, name, in, out, 0, ERR_COPT_PARAM);
  return copt_upsampling_compute(in, out, idx);
}
