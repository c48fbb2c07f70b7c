// The byte-moving entries: channel padding, reorg, reshape, the softmax
// table's copies and max-unpooling. Nothing is requantised.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lowp_common.h"
#include "lowp_elementwise.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_copy");

namespace {

// The output keeps batch, height and width and may add channels after the input's, which read as
// the output's zero point.
int padding(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!op_pair_usable(zest_log_source, layer, in, out)) return ERR_LOWP_PARAM;
  if (out->n != in->n || out->h != in->h || out->w != in->w || out->c < in->c) {
    return op_shape_mismatch(zest_log_source, layer, in, out, out->c - in->c, ERR_LOWP_PARAM);
  }
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  // Filling everything first leaves each added channel at the output's pending zero point; the
  // input's codes are copied unchanged under that quantisation.
  std::fill(dst, dst + out->count(), static_cast<uint8_t>(out->next_zero_point & 255));
  if (layout == LAYOUT_NCHW) {
    // With 3 input channels, 4 output channels and a plane of 4, image b copies 12 bytes from
    // offset b * 12 to b * 16.
    const int64_t in_image = static_cast<int64_t>(in->c) * in->plane();
    const int64_t out_image = static_cast<int64_t>(out->c) * out->plane();
    for (int b = 0; b < in->n; ++b)
      std::memcpy(dst + b * out_image, src + b * in_image, static_cast<size_t>(in_image));
  } else {
    // Each pixel's in->c bytes go to the start of its out->c output bytes.
    const int64_t pixels = static_cast<int64_t>(out->n) * out->plane();
    for (int64_t p = 0; p < pixels; ++p)
      std::memcpy(dst + p * out->c, src + p * in->c, static_cast<size_t>(in->c));
  }
  out->apply_next_quant();
  return 0;
}

// Only counts must match, since the bytes are copied verbatim in the layer's layout. With
// take_quant the output takes the input's range, scale and zero point so each code keeps its
// value; otherwise the codes are read in the output's own pending quantisation.
int copy(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int layout, bool take_quant) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!op_pair_usable(zest_log_source, layer, in, out)) return ERR_LOWP_PARAM;
  if (in->count() != out->count())
    return op_shape_mismatch(zest_log_source, layer, in, out, 0, ERR_LOWP_PARAM);
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  std::memcpy(dst, src, static_cast<size_t>(out->count()));
  if (take_quant) out->set_next_quant(in->min, in->max, in->scale, in->zero_point);
  out->apply_next_quant();
  return 0;
}

// The output element a reorg pairs with input element (b, k, j, i).
int64_t reorg_target(int64_t b, int64_t k, int64_t j, int64_t i, int64_t s, int64_t c2_count, int64_t H,
                     int64_t W) {
  const int64_t off = k / c2_count, c2 = k % c2_count;
  const int64_t w2 = i * s + off % s, h2 = j * s + off / s;
  return w2 + s * W * (h2 + s * H * (c2 + c2_count * b));
}

// Scatters each input byte to the output position its index names, leaving every other position at
// the output's zero point.
int unpool(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* indices, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!op_pair_usable(zest_log_source, layer, in, out)) return ERR_LOWP_PARAM;
  if (out->n != in->n || out->c != in->c || !indices || indices == out ||
      indices->checked_count() != in->count()) {
    ZLOG(ZEST_LOG_ERROR, "%s: index tensor of %d values for %d inputs", layer, indices ? indices->count() : 0,
         in->count());
    return op_shape_mismatch(zest_log_source, layer, in, out, 0, ERR_LOWP_PARAM);
  }
  // One float index per input element, read in an index layout matching the data's layout.
  const float* index =
      indices->f32_data(layout == LAYOUT_NCHW ? LAYOUT_INDEX_NCHW : LAYOUT_INDEX_NHWC, false);
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!index || !op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  std::fill(dst, dst + out->count(), static_cast<uint8_t>(out->next_zero_point & 255));
  // lowp scatters within each channel plane, LOWP within each image; indices
  // that name no position there are skipped.
  const int64_t in_block = layout == LAYOUT_NCHW ? in->plane() : static_cast<int64_t>(in->c) * in->plane();
  const int64_t out_block =
      layout == LAYOUT_NCHW ? out->plane() : static_cast<int64_t>(out->c) * out->plane();
  // NCHW scatters per channel plane, NHWC per image; with a 2x2 input plane and a 4x4 output, an
  // NCHW index of 5 writes row 1, column 1 of the same channel.
  const int64_t blocks = layout == LAYOUT_NCHW ? static_cast<int64_t>(in->n) * in->c : in->n;
  for (int64_t blk = 0; blk < blocks; ++blk) {
    const uint8_t* s = src + blk * in_block;
    const float* ix = index + blk * in_block;
    uint8_t* d = dst + blk * out_block;
    for (int64_t i = 0; i < in_block; ++i) {
      const float v = ix[i];
      // The negated test also rejects NaN; in-range values are truncated, so 5.7 writes position
      // 5.
      if (!(v >= 0.0f) || v >= static_cast<float>(out_block)) continue;
      const int64_t at = static_cast<int64_t>(v);
      if (at < out_block) d[at] = s[i];
    }
  }
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_padding(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return padding(name, ws, input, output, LAYOUT_NCHW);
}
int lowp_ops_padding_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return padding(name, ws, input, output, LAYOUT_NHWC);
}
int lowp_ops_reshape(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return copy(name, ws, input, output, LAYOUT_NCHW, false);
}
int lowp_ops_reshape_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return copy(name, ws, input, output, LAYOUT_NHWC, false);
}
int lowp_ops_softmax(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return copy(name, ws, input, output, LAYOUT_NCHW, true);
}
int lowp_ops_softmax_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return copy(name, ws, input, output, LAYOUT_NHWC, true);
}
int lowp_ops_upsampling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* indices) {
  return unpool(name, ws, input, output, indices, LAYOUT_NCHW);
}
int lowp_ops_upsampling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             _vtensor_* indices) {
  return unpool(name, ws, input, output, indices, LAYOUT_NHWC);
}

int lowp_ops_reorg(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, int stride,
                   int direction) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!op_pair_usable(zest_log_source, layer, input, output)) return ERR_LOWP_PARAM;
  const int64_t N = input->n, C = input->c, H = input->h, W = input->w, C2 = output->c, s = stride;
  const int64_t count = input->count();
  // Every element the formula pairs must lie inside both tensors; the target
  // grows with b, j and i, so the last image, row and column bound it.
  bool fits = s >= 1 && output->count() == count && output->n == input->n;
  for (int64_t k = 0; fits && k < C; ++k) fits = reorg_target(N - 1, k, H - 1, W - 1, s, C2, H, W) < count;
  if (!fits) {
    ZLOG(ZEST_LOG_ERROR, "%s: stride %d does not reorganise the input into %d channels", layer, stride,
         output->c);
    return op_shape_mismatch(zest_log_source, layer, input, output, stride, ERR_LOWP_PARAM);
  }
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  // Reorg always works in NCHW order, whatever the data's layout elsewhere.
  if (!op_u8_buffers(zest_log_source, layer, input, output, LAYOUT_NCHW, &src, &dst)) return ERR_LOWP_PARAM;
  for (int64_t b = 0; b < N; ++b)
    for (int64_t k = 0; k < C; ++k)
      for (int64_t j = 0; j < H; ++j)
        for (int64_t i = 0; i < W; ++i) {
          const int64_t a = i + W * (j + H * (k + C * b));
          const int64_t z = reorg_target(b, k, j, i, s, C2, H, W);
          // a is the input's NCHW position; a nonzero direction scatters element a to its paired
          // position, zero gathers it back from there, the inverse move.
          if (direction != 0) {
            dst[z] = src[a];
          } else {
            dst[a] = src[z];
          }
        }
  output->apply_next_quant();
  return 0;
}
