// Shared uint8 layout operators: each entry checks shapes and parameters
// once, fetches the buffers and hands a geometry record to its kernel in
// qlayout_kernels.cpp.
#include "qlayout_ops.h"

#include <algorithm>
#include <cstdint>

#include "op_entry.h"
#include "opp_params.h"
#include "qlayout_kernels.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/zest_common_ops");

namespace {

// Substitutes an empty string so %s never receives a null name.
const char* text(const char* name) { return name ? name : ""; }

qlayout_dims dims_of(const _vtensor_* t) { return qlayout_dims{t->n, t->c, t->h, t->w}; }

// When this reports true, the caller returns *ret at once instead of running; every entry below
// tests it before anything else.
bool enter(_workspace_* ws, int* ret) { return op_enter(zest_log_source, ws, ERR_COMMON_PARAM, ret); }

bool pair_usable(const char* name, const _vtensor_* in, const _vtensor_* out) {
  return op_pair_usable(zest_log_source, name, in, out);
}

int shape_mismatch(const char* name, const _vtensor_* in, const _vtensor_* out, int param) {
  return op_shape_mismatch(zest_log_source, name, in, out, param, ERR_COMMON_PARAM);
}

// False when either buffer cannot be obtained in the requested layout; callers then return
// ERR_COMMON_PARAM.
bool get_buffers(const char* name, _vtensor_* in, _vtensor_* out, int layout, const uint8_t** src,
                 uint8_t** dst) {
  return op_u8_buffers(zest_log_source, name, in, out, layout, src, dst);
}

// ---- depth-to-space / space-to-depth -------------------------------------------

// The planar forms are not offered: they say so and report failure, leaving
// the output as it was.
int spacedepth_placeholder(_workspace_* ws) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  ZLOG(ZEST_LOG_ERROR, "Please implement function");
  return ERR_COMMON_PARAM;
}

int spacedepth_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                    const opp_spacedepth* param, bool to_space) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
  if (!param) {
    ZLOG(ZEST_LOG_ERROR, "%s: no block size", text(name));
    return ERR_COMMON_PARAM;
  }
  const int64_t s = param->block_size;
  // Depth-to-space reads the deep tensor and writes the spatial one, and space-to-depth swaps the
  // roles, so deep and space are picked by direction.
  const qlayout_dims deep = dims_of(to_space ? in : out), space = dims_of(to_space ? out : in);
  // s*s never exceeds a channel count, which keeps the products below in range.
  const bool fits = s >= 1 && s <= 46340 && deep.n == space.n && space.c * s * s == deep.c &&
                    space.h == deep.h * s && space.w == deep.w * s;
  // Example: s=2 with deep 1x4x4x12 needs space 1x8x8x3, since 3*2*2 = 12 and 8 = 4*2. Any other
  // pairing is reported with the block size.
  if (!fits) return shape_mismatch(name, in, out, param->block_size);

  const uint8_t* src;
  uint8_t* dst;
  if (!get_buffers(name, in, out, LAYOUT_NHWC, &src, &dst)) return ERR_COMMON_PARAM;
  // The geometry is always described from the deep side plus space_c, whichever way the copy runs.
  const space_depth_geometry g{deep.n, deep.h, deep.w, space.c, s};
  if (to_space)
    depth_to_space_u8_nhwc(src, dst, g);
  else
    space_to_depth_u8_nhwc(src, dst, g);
  return 0;
}

// ---- pad ------------------------------------------------------------------------

int pad(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pad* param, int layout) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
  if (!param) {
    ZLOG(ZEST_LOG_ERROR, "%s: no pad parameters", text(name));
    return ERR_COMMON_PARAM;
  }
  // before holds the n, c, h, w pads in the same order as qlayout_dims, so qlayout_dims::at can
  // check them axis by axis.
  pad_geometry g{dims_of(in),
                 dims_of(out),
                 {param->pad_n_before, param->pad_c_before, param->pad_h_before, param->pad_w_before}};
  const int64_t after[4] = {param->pad_n_after, param->pad_c_after, param->pad_h_after, param->pad_w_after};
  for (int a = 0; a < 4; ++a) {
    // Example: in.h=5 with pads 1 and 2 requires out.h=8. Negative pads are refused here, so the
    // kernels' memset lengths stay non-negative.
    if (g.before[a] < 0 || after[a] < 0 || g.out.at(a) != g.in.at(a) + g.before[a] + after[a]) {
      ZLOG(ZEST_LOG_ERROR, "%s: axis %d: output %d != input %d + pads %d, %d", text(name), a,
           static_cast<int>(g.out.at(a)), static_cast<int>(g.in.at(a)), static_cast<int>(g.before[a]),
           static_cast<int>(after[a]));
      return ERR_COMMON_PARAM;
    }
  }

  const uint8_t* src;
  uint8_t* dst;
  if (!get_buffers(name, in, out, layout, &src, &dst)) return ERR_COMMON_PARAM;
  // The output's pending zero point stands for the real value 0.
  const uint8_t fill = static_cast<uint8_t>(std::clamp(out->next_zero_point, 0, 255));
  // Any layout other than LAYOUT_NHWC takes the planar kernel.
  if (layout == LAYOUT_NHWC)
    pad_u8_nhwc(src, dst, g, fill);
  else
    pad_u8_nchw(src, dst, g, fill);
  return 0;
}

// ---- channel shuffle --------------------------------------------------------------

int shufflechannel(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int group, int layout) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
  const int chs = in->c;
  // q is computed only for a nonzero group to avoid dividing by zero; a negative group is rejected
  // on the next line.
  const int q = group == 0 ? 0 : chs / group;
  // group*q == chs enforces divisibility: c=12 with group=5 gives q=2, and 10 != 12 is rejected.
  // The 64-bit cast keeps the product from overflowing.
  if (group <= 0 || static_cast<int64_t>(group) * q != chs) {
    ZLOG(ZEST_LOG_ERROR, "group_column = %d, group_row = %d, chs = %d", q, group, chs);
    return ERR_COMMON_PARAM;
  }
  const qlayout_dims i = dims_of(in), o = dims_of(out);
  // A shuffle keeps the shape, so the output must match the input on all four dims.
  if (o.n != i.n || o.c != i.c || o.h != i.h || o.w != i.w) return shape_mismatch(name, in, out, group);

  const uint8_t* src;
  uint8_t* dst;
  if (!get_buffers(name, in, out, layout, &src, &dst)) return ERR_COMMON_PARAM;
  if (layout == LAYOUT_NHWC)
    shuffle_channels_u8_nhwc(src, dst, i.n * i.h * i.w, i.c, group);
  else
    shuffle_channels_u8_nchw(src, dst, i.n, i.c, i.h * i.w, group);
  return 0;
}

// ---- split ------------------------------------------------------------------------

int split(const char* name, _workspace_* ws, _vtensor_* in, std::vector<_vtensor_*>& outputs, int axis,
          int layout) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  // The input is checked on its own because there is no single output to pair it with; each output
  // is paired with it in the loop below.
  if (!in || !op_has_shape(in)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no input to split", text(name));
    return ERR_COMMON_PARAM;
  }
  if (axis < 0 || axis > 3) {
    ZLOG(ZEST_LOG_ERROR, "%s: split axis %d outside 0..3", text(name), axis);
    return ERR_COMMON_PARAM;
  }
  const qlayout_dims i = dims_of(in);
  int64_t total = 0;
  // With no outputs, total stays 0, nothing is copied, and the call succeeds once the input buffer
  // is fetched.
  for (const _vtensor_* out : outputs) {
    if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
    const qlayout_dims o = dims_of(out);
    // Outputs must equal the input on every axis except the split one.
    for (int a = 0; a < 4; ++a)
      if (a != axis && o.at(a) != i.at(a)) return shape_mismatch(name, in, out, axis);
    total += o.at(axis);
  }
  // Outputs may cover less than the input: input c=10 with outputs of 3 and 4 fills channels 0..2
  // and 3..6 and drops 7..9. Only an overrun is refused.
  if (total > i.at(axis)) {
    ZLOG(ZEST_LOG_ERROR, "%s: outputs take %lld along axis %d, input has %lld", text(name),
         static_cast<long long>(total), axis, static_cast<long long>(i.at(axis)));
    return ERR_COMMON_PARAM;
  }

  const uint8_t* src = in->u8_data(layout, false);
  if (!src) {
    ZLOG(ZEST_LOG_ERROR, "%s: no uint8 buffer, Errorcode = 0x%x", text(name),
         static_cast<unsigned>(ERR_COMMON_PARAM));
    return ERR_COMMON_PARAM;
  }
  int64_t start = 0;
  for (_vtensor_* out : outputs) {
    // A failed output buffer returns at once; outputs earlier in the list keep the slabs already
    // copied.
    uint8_t* dst = out->u8_data(layout, true);
    if (!dst) {
      ZLOG(ZEST_LOG_ERROR, "%s: no uint8 buffer, Errorcode = 0x%x", text(name),
           static_cast<unsigned>(ERR_COMMON_PARAM));
      return ERR_COMMON_PARAM;
    }
    const slab_geometry g{i, dims_of(out), axis, start};
    if (layout == LAYOUT_NHWC)
      copy_slab_u8_nhwc(src, dst, g);
    else
      copy_slab_u8_nchw(src, dst, g);
    // The next output starts where this one's extent ends.
    start += g.out.at(axis);
  }
  return 0;
}

}  // namespace

// Only ws reaches the placeholder, so the call still goes through the shared entry check before
// failing.
int common_ops_depth2space_q_nchw(const char*, _workspace_* ws, _vtensor_*, _vtensor_*,
                                  const opp_spacedepth*) {
  return spacedepth_placeholder(ws);
}

// true selects depth-to-space; space2depth passes false.
int common_ops_depth2space_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param) {
  return spacedepth_nhwc(name, ws, input, output, param, true);
}

int common_ops_space2depth_q_nchw(const char*, _workspace_* ws, _vtensor_*, _vtensor_*,
                                  const opp_spacedepth*) {
  return spacedepth_placeholder(ws);
}

int common_ops_space2depth_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param) {
  return spacedepth_nhwc(name, ws, input, output, param, false);
}

int common_ops_pad_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          const opp_pad* param) {
  return pad(name, ws, input, output, param, LAYOUT_NCHW);
}

int common_ops_pad_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                          const opp_pad* param) {
  return pad(name, ws, input, output, param, LAYOUT_NHWC);
}

int common_ops_shufflechannel_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                     int group) {
  return shufflechannel(name, ws, input, output, group, LAYOUT_NCHW);
}

int common_ops_shufflechannel_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                     int group) {
  return shufflechannel(name, ws, input, output, group, LAYOUT_NHWC);
}

int common_ops_tensorflow_split_q_nchw(const char* name, _workspace_* ws, _vtensor_* input,
                                       std::vector<_vtensor_*>& outputs, int axis) {
  return split(name, ws, input, outputs, axis, LAYOUT_NCHW);
}

int common_ops_tensorflow_split_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input,
                                       std::vector<_vtensor_*>& outputs, int axis) {
  return split(name, ws, input, outputs, axis, LAYOUT_NHWC);
}
