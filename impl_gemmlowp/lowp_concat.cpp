// The concat entries: inputs stacked along the channels, copied where they
// carry the output's quantisation and requantised where they do not.
#include <cstring>

#include "lowp_common.h"
#include "lowp_elementwise.h"
#include "lowp_ops.h"
#include "lowp_scratch.h"
#include "op_entry.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_concat");

namespace {

// One input's plan, filled before the output is touched: its bytes in the call's layout, its
// channel count, and whether a plain byte copy serves or q must requantise it.
struct block {
  const uint8_t* data;
  int c;
  bool copy;
  requant_params q;
};

int concat(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* out, int layout) {
  int ret = 0;
  // When op_enter returns true, ret already holds the result this entry returns.
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  // No inputs means no bytes are written, yet the output still takes its pending quantisation.
  if (inputs.empty()) {
    if (out) out->apply_next_quant();
    return 0;
  }
  if (!op_has_shape(out)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no usable output", layer);
    return ERR_LOWP_PARAM;
  }
  int64_t channels = 0;
  for (const _vtensor_* t : inputs) {
    // Each input must match the output's batch, height and width and must not be the output
    // itself, since the output's buffer is written while the inputs are read.
    if (!op_has_shape(t) || t == out || t->n != out->n || t->h != out->h || t->w != out->w) {
      ZLOG(ZEST_LOG_ERROR, "%s: an input does not fit the output %dx%dx%dx%d", layer, out->n, out->c, out->h,
           out->w);
      return ERR_LOWP_PARAM;
    }
    channels += t->c;
  }
  // Channels add up along the concatenation: inputs of 3 and 5 channels need an 8-channel output.
  if (channels != out->c) {
    ZLOG(ZEST_LOG_ERROR, "%s: inputs hold %lld channels, the output %d", layer,
         static_cast<long long>(channels), out->c);
    return ERR_LOWP_PARAM;
  }
  auto* blocks = static_cast<block*>(lowp_thread_scratch(sizeof(block) * inputs.size()));
  if (!blocks) {
    ZLOG(ZEST_LOG_ERROR, "%s: no memory for %d inputs", layer, static_cast<int>(inputs.size()));
    return ERR_LOWP_PARAM;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    _vtensor_* t = inputs[i];
    block& bl = blocks[i];
    bl.c = t->c;
    // Only an exact match of scale and zero point with the output's pending quantisation allows a
    // copy; any other input must have an integer requantisation, or the layer fails.
    bl.copy = t->scale == out->next_scale && t->zero_point == out->next_zero_point;
    if (!bl.copy &&
        !requant_fit_codes(t->scale, t->zero_point, out->next_scale, out->next_zero_point, &bl.q)) {
      ZLOG(ZEST_LOG_ERROR, "%s: input %d (%g, %d) does not fit the output scale %g", layer,
           static_cast<int>(i), t->scale, t->zero_point, out->next_scale);
      return ERR_LOWP_PARAM;
    }
    // Every input is fetched before the output's buffer is requested, so each failure above
    // returns with the output unwritten.
    bl.data = t->u8_data(layout, false);
    if (!bl.data) {
      ZLOG(ZEST_LOG_ERROR, "%s: no data for input %d", layer, static_cast<int>(i));
      return ERR_LOWP_PARAM;
    }
  }
  uint8_t* dst = out->u8_data(layout, true);
  if (!dst) return ERR_LOWP_PARAM;

  // Moves one run of bytes, copying or requantising it as the block's plan says; either way
  // exactly `bytes` values are written.
  auto move = [](const block& bl, const uint8_t* src, uint8_t* to, int64_t bytes) {
    if (bl.copy) {
      std::memcpy(to, src, static_cast<size_t>(bytes));
    } else {
      requantize_u8(src, to, static_cast<int>(bytes), bl.q.mult, bl.q.offset, bl.q.shift);
    }
  };
  const int64_t plane = out->plane();
  // In NCHW each input's channels are one contiguous run per image; with inputs of 3 and 5
  // channels and a plane of 4, image b of the second input sends 20 bytes to offset (b * 8 + 3) *
  // 4.
  if (layout == LAYOUT_NCHW) {
    int64_t first = 0;  // channel offset
    for (size_t i = 0; i < inputs.size(); ++i) {
      const block& bl = blocks[i];
      for (int b = 0; b < out->n; ++b) {
        move(bl, bl.data + static_cast<int64_t>(b) * bl.c * plane,
             dst + (static_cast<int64_t>(b) * out->c + first) * plane, bl.c * plane);
      }
      first += bl.c;
    }
  } else {
    // In NHWC each pixel holds out->c bytes filled with every input's channels in turn: with 3 and
    // 5 channels, pixel p takes 3 bytes at p * 8 and then 5 at p * 8 + 3.
    const int64_t pixels = static_cast<int64_t>(out->n) * plane;
    for (int64_t p = 0; p < pixels; ++p) {
      uint8_t* to = dst + p * out->c;
      for (size_t i = 0; i < inputs.size(); ++i) {
        const block& bl = blocks[i];
        move(bl, bl.data + p * bl.c, to, bl.c);
        to += bl.c;
      }
    }
  }
  // The output adopts its pending quantisation only now, after the copy and requantisation choices
  // above were made against it.
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_concat(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output) {
  return concat(name, ws, inputs, output, LAYOUT_NCHW);
}

int lowp_ops_concat_nhwc(const char* name, _workspace_* ws, lowp_tensors& inputs, _vtensor_* output) {
  return concat(name, ws, inputs, output, LAYOUT_NHWC);
}
