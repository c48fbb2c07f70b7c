// Shared uint8 layout operators. Shapes are checked once up front, so the copy
// loops below can trust every index they form.
#include "qlayout_ops.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "op_entry.h"
#include "opp_params.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/zest_common_ops");

namespace {



struct dims4 {
  int64_t n, c, h, w;
  int64_t at(int axis) const { return axis == 0 ? n : axis == 1 ? c : axis == 2 ? h : w; }
  int64_t count() const { return n * c * h * w; }
};

dims4 dims_of(const _vtensor_* t) { return dims4{t->n, t->c, t->h, t->w}; }

bool enter(_workspace_* ws, int* ret) { return op_enter(zest_log_source, ws, ERR_COMMON_PARAM, ret); }

bool has_shape(const _vtensor_* t) { return op_has_shape(t); }

bool pair_usable(const char* name, const _vtensor_* in, const _vtensor_* out) {
  return op_pair_usable(zest_log_source, name, in, out);
}

int shape_mismatch(const char* name, const _vtensor_* in, const _vtensor_* out, int param) {
  return op_shape_mismatch(zest_log_source, name, in, out, param, ERR_COMMON_PARAM);
}

bool get_buffers(const char* name, _vtensor_* in, _vtensor_* out, int layout, const uint8_t** src,
                 uint8_t** dst) {
  return op_u8_buffers(zest_log_source, name, in, out, layout, src, dst);
}

// ---- depth-to-space / space-to-depth -----------------------------------------

// Output dims of a depth-to-space (or, with to_space false, space-to-depth)
// of `in` with block size s, or false when the block size is unusable.
bool spacedepth_fits(const _vtensor_* in, const _vtensor_* out, int64_t s, bool to_space) {
  const dims4 i = dims_of(in), o = dims_of(out);
  // s*s never exceeds a channel count, which keeps the products below in range.
  if (s < 1 || s > 46340 || o.n != i.n) return false;
  if (to_space) return o.c * s * s == i.c && o.h == i.h * s && o.w == i.w * s;
  return o.c == i.c * s * s && o.h * s == i.h && o.w * s == i.w;
}

int spacedepth(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_spacedepth* param,
               int layout, bool to_space) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
  if (!param) {
    ZLOG(ZEST_LOG_ERROR, "%s: no block size", name ? name : "");
    return ERR_COMMON_PARAM;
  }
  const int64_t s = param->block_size;
  if (!spacedepth_fits(in, out, s, to_space)) return shape_mismatch(name, in, out, param->block_size);

  const uint8_t* src;
  uint8_t* dst;
  if (!get_buffers(name, in, out, layout, &src, &dst)) return ERR_COMMON_PARAM;

  // Name the deep side (fewer, larger pixels) d and the spatial side p, so one
  // loop serves both directions: deep pixel (y, x) channel block (i*s + j)
  // holds spatial pixel (y*s + i, x*s + j).
  const dims4 d = to_space ? dims_of(in) : dims_of(out);
  const dims4 p = to_space ? dims_of(out) : dims_of(in);
  uint8_t* base_d = to_space ? nullptr : dst;
  uint8_t* base_p = to_space ? dst : nullptr;
  const uint8_t* read_d = to_space ? src : nullptr;
  const uint8_t* read_p = to_space ? nullptr : src;
  const int64_t pc = p.c;

  for (int64_t b = 0; b < d.n; ++b) {
    for (int64_t y = 0; y < d.h; ++y) {
      for (int64_t i = 0; i < s; ++i) {
        if (layout == LAYOUT_NHWC) {
          // One run of s spatial pixels is one block of s*pc deep channels.
          for (int64_t x = 0; x < d.w; ++x) {
            const size_t off_d = static_cast<size_t>(((b * d.h + y) * d.w + x) * d.c + i * s * pc);
            const size_t off_p = static_cast<size_t>(((b * p.h + y * s + i) * p.w + x * s) * pc);
            const size_t run = static_cast<size_t>(s * pc);
            if (to_space)
              std::memcpy(base_p + off_p, read_d + off_d, run);
            else
              std::memcpy(base_d + off_d, read_p + off_p, run);
          }
        } else {
          for (int64_t j = 0; j < s; ++j) {
            for (int64_t k = 0; k < pc; ++k) {
              const int64_t dc = (i * s + j) * pc + k;
              for (int64_t x = 0; x < d.w; ++x) {
                const size_t off_d = static_cast<size_t>(((b * d.c + dc) * d.h + y) * d.w + x);
                const size_t off_p = static_cast<size_t>(((b * p.c + k) * p.h + y * s + i) * p.w + x * s + j);
                if (to_space)
                  base_p[off_p] = read_d[off_d];
                else
                  base_d[off_d] = read_p[off_p];
              }
            }
          }
        }
      }
    }
  }
  return 0;
}

// ---- pad --------------------------------------------------------------------

int pad(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pad* param, int layout) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
  if (!param) {
    ZLOG(ZEST_LOG_ERROR, "%s: no pad parameters", name ? name : "");
    return ERR_COMMON_PARAM;
  }
  const int64_t before[4] = {param->pad_n_before, param->pad_c_before, param->pad_h_before,
                             param->pad_w_before};
  const int64_t after[4] = {param->pad_n_after, param->pad_c_after, param->pad_h_after, param->pad_w_after};
  const dims4 i = dims_of(in), o = dims_of(out);
  for (int a = 0; a < 4; ++a) {
    if (before[a] < 0 || after[a] < 0 || o.at(a) != i.at(a) + before[a] + after[a]) {
      ZLOG(ZEST_LOG_ERROR, "%s: axis %d: output %d != input %d + pads %d, %d", name ? name : "", a,
             static_cast<int>(o.at(a)), static_cast<int>(i.at(a)), static_cast<int>(before[a]),
             static_cast<int>(after[a]));
      return ERR_COMMON_PARAM;
    }
  }

  const uint8_t* src;
  uint8_t* dst;
  if (!get_buffers(name, in, out, layout, &src, &dst)) return ERR_COMMON_PARAM;
  const uint8_t fill = static_cast<uint8_t>(std::clamp(out->next_zero_point, 0, 255));
  const int64_t bn = before[0], bc = before[1], bh = before[2], bw = before[3];

  auto inside = [](int64_t v, int64_t lo, int64_t len) { return v >= lo && v < lo + len; };
  uint8_t* d = dst;
  if (layout == LAYOUT_NHWC) {
    for (int64_t b = 0; b < o.n; ++b)
      for (int64_t y = 0; y < o.h; ++y)
        for (int64_t x = 0; x < o.w; ++x, d += o.c) {
          if (!inside(b, bn, i.n) || !inside(y, bh, i.h) || !inside(x, bw, i.w)) {
            std::memset(d, fill, static_cast<size_t>(o.c));
            continue;
          }
          const uint8_t* s = src + (((b - bn) * i.h + (y - bh)) * i.w + (x - bw)) * i.c;
          std::memset(d, fill, static_cast<size_t>(bc));
          std::memcpy(d + bc, s, static_cast<size_t>(i.c));
          std::memset(d + bc + i.c, fill, static_cast<size_t>(o.c - bc - i.c));
        }
  } else {
    for (int64_t b = 0; b < o.n; ++b)
      for (int64_t k = 0; k < o.c; ++k)
        for (int64_t y = 0; y < o.h; ++y, d += o.w) {
          if (!inside(b, bn, i.n) || !inside(k, bc, i.c) || !inside(y, bh, i.h)) {
            std::memset(d, fill, static_cast<size_t>(o.w));
            continue;
          }
          const uint8_t* s = src + (((b - bn) * i.c + (k - bc)) * i.h + (y - bh)) * i.w;
          std::memset(d, fill, static_cast<size_t>(bw));
          std::memcpy(d + bw, s, static_cast<size_t>(i.w));
          std::memset(d + bw + i.w, fill, static_cast<size_t>(o.w - bw - i.w));
        }
  }
  return 0;
}

// ---- channel shuffle ------------------------------------------------------------

int shufflechannel(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int group, int layout) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
  const int chs = in->c;
  const int q = group == 0 ? 0 : chs / group;
  if (group <= 0 || static_cast<int64_t>(group) * q != chs) {
    ZLOG(ZEST_LOG_ERROR, "group_column = %d, group_row = %d, chs = %d", q, group, chs);
    return ERR_COMMON_PARAM;
  }
  const dims4 i = dims_of(in), o = dims_of(out);
  if (o.n != i.n || o.c != i.c || o.h != i.h || o.w != i.w) return shape_mismatch(name, in, out, group);

  const uint8_t* src;
  uint8_t* dst;
  if (!get_buffers(name, in, out, layout, &src, &dst)) return ERR_COMMON_PARAM;

  const int64_t c = i.c;
  if (layout == LAYOUT_NHWC) {
    const int64_t pixels = i.n * i.h * i.w;
    for (int64_t p = 0; p < pixels; ++p, src += c, dst += c)
      for (int64_t gi = 0; gi < group; ++gi)
        for (int64_t j = 0; j < q; ++j) dst[j * group + gi] = src[gi * q + j];
  } else {
    const size_t plane = static_cast<size_t>(i.h * i.w);
    for (int64_t b = 0; b < i.n; ++b)
      for (int64_t gi = 0; gi < group; ++gi)
        for (int64_t j = 0; j < q; ++j)
          std::memcpy(dst + (b * c + j * group + gi) * plane, src + (b * c + gi * q + j) * plane, plane);
  }
  return 0;
}

// ---- split ----------------------------------------------------------------------

// Element strides of (n, c, h, w) in the layout.
void strides_of(const dims4& d, int layout, int64_t st[4]) {
  if (layout == LAYOUT_NHWC) {
    st[0] = d.h * d.w * d.c;
    st[1] = 1;
    st[2] = d.w * d.c;
    st[3] = d.c;
  } else {
    st[0] = d.c * d.h * d.w;
    st[1] = d.h * d.w;
    st[2] = d.w;
    st[3] = 1;
  }
}

int split(const char* name, _workspace_* ws, _vtensor_* in, std::vector<_vtensor_*>& outputs, int axis,
          int layout) {
  int ret = 0;
  if (enter(ws, &ret)) return ret;
  const char* lname = name ? name : "";
  if (!in || !has_shape(in)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no input to split", lname);
    return ERR_COMMON_PARAM;
  }
  if (axis < 0 || axis > 3) {
    ZLOG(ZEST_LOG_ERROR, "%s: split axis %d outside 0..3", lname, axis);
    return ERR_COMMON_PARAM;
  }
  const dims4 i = dims_of(in);
  int64_t total = 0;
  for (const _vtensor_* out : outputs) {
    if (!pair_usable(name, in, out)) return ERR_COMMON_PARAM;
    const dims4 o = dims_of(out);
    for (int a = 0; a < 4; ++a)
      if (a != axis && o.at(a) != i.at(a)) return shape_mismatch(name, in, out, axis);
    total += o.at(axis);
  }
  if (total > i.at(axis)) {
    ZLOG(ZEST_LOG_ERROR, "%s: outputs take %lld along axis %d, input has %lld", lname, static_cast<long long>(total), axis,
           static_cast<long long>(i.at(axis)));
    return ERR_COMMON_PARAM;
  }

  const uint8_t* src = in->u8_data(layout, false);
  if (!src) {
    ZLOG(ZEST_LOG_ERROR, "%s: no uint8 buffer, Errorcode = 0x%x", lname, static_cast<unsigned>(ERR_COMMON_PARAM));
    return ERR_COMMON_PARAM;
  }
  int64_t is[4];
  strides_of(i, layout, is);
  int64_t start = 0;
  for (_vtensor_* out : outputs) {
    uint8_t* dst = out->u8_data(layout, true);
    if (!dst) {
      ZLOG(ZEST_LOG_ERROR, "%s: no uint8 buffer, Errorcode = 0x%x", lname, static_cast<unsigned>(ERR_COMMON_PARAM));
      return ERR_COMMON_PARAM;
    }
    const dims4 o = dims_of(out);
    int64_t os[4];
    strides_of(o, layout, os);
    for (int64_t b = 0; b < o.n; ++b)
      for (int64_t k = 0; k < o.c; ++k)
        for (int64_t y = 0; y < o.h; ++y)
          for (int64_t x = 0; x < o.w; ++x)
            dst[b * os[0] + k * os[1] + y * os[2] + x * os[3]] =
                src[start + b * is[0] + k * is[1] + y * is[2] + x * is[3]];
    start += o.at(axis) * is[axis];
  }
  return 0;
}

}  // namespace

int common_ops_depth2space_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param) {
  return spacedepth(name, ws, input, output, param, LAYOUT_NCHW, true);
}

int common_ops_depth2space_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param) {
  return spacedepth(name, ws, input, output, param, LAYOUT_NHWC, true);
}

int common_ops_space2depth_q_nchw(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param) {
  return spacedepth(name, ws, input, output, param, LAYOUT_NCHW, false);
}

int common_ops_space2depth_q_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                                  const opp_spacedepth* param) {
  return spacedepth(name, ws, input, output, param, LAYOUT_NHWC, false);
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
