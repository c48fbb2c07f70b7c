// The average pooling entries: window sums divided by their area through the
// division tables (areas up to 256) or a range fit (larger areas).
#include <algorithm>

#include "avgpool_div.h"
#include "lowp_common.h"
#include "lowp_fit.h"
#include "lowp_ops.h"
#include "lowp_pooling.h"
#include "op_entry.h"
#include "opp_params.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_pooling");

namespace {

int avgpool(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, const opp_pooling* param,
            int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!param || !op_pair_usable(zest_log_source, layer, in, out)) return ERR_LOWP_PARAM;
  // The bottom and right pads count at least as much as the top and left
  // ones; the caller's record is left as it is.
  opp_pooling p = *param;
  p.pad_bottom = std::max(p.pad_bottom, p.pad_top);
  p.pad_right = std::max(p.pad_right, p.pad_left);
  const pool_geometry g = pool_geometry_of(p, *in, *out);
  // valid() puts every window's start inside the padded input: no area below 1.
  if (!g.valid() || out->n != in->n || out->c != in->c) {
    return op_shape_mismatch(zest_log_source, layer, in, out, p.kernel_h, ERR_LOWP_PARAM);
  }
  bool requant = false;
  requant_params q;
  if (!lowp_codes_requant(zest_log_source, layer, in, out, 0, &requant, &q)) return ERR_LOWP_PARAM;
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, layout, &src, &dst)) return ERR_LOWP_PARAM;
  lowp_avgpool_u8(src, dst, g, layout);
  if (requant) requantize_u8(dst, dst, out->count(), q.mult, q.offset, q.shift);
  out->apply_next_quant();
  return 0;
}

}  // namespace

void lowp_avgpool_u8(const uint8_t* in, uint8_t* out, const pool_geometry& g, int layout) {
  const int C = g.channels;
  const int64_t full_area = static_cast<int64_t>(g.kernel_h) * g.kernel_w;
  // Any area a pooling geometry can have has integers; a failure would leave (0, 0, 0).
  avgpool_divisor full{};
  avgpool_divisor_of(full_area, &full);
  const int64_t in_plane = static_cast<int64_t>(g.in_h) * g.in_w,
                out_plane = static_cast<int64_t>(g.out_h) * g.out_w;
  for (int oy = 0; oy < g.out_h; ++oy) {
    for (int ox = 0; ox < g.out_w; ++ox) {
      const pool_window w = g.window(oy, ox);
      const int64_t y0 = w.y0, y1 = w.y1, x0 = w.x0, x1 = w.x1;
      const int64_t area = g.padded_area(oy, ox);
      avgpool_divisor d = full;
      if (area != full_area && !avgpool_divisor_of(area, &d)) d = avgpool_divisor{0, 0, 0};
      for (int b = 0; b < g.batch; ++b) {
        for (int c = 0; c < C; ++c) {
          uint32_t sum = 0;
          for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x)
              sum += layout == LAYOUT_NCHW
                         ? in[(static_cast<int64_t>(b) * C + c) * in_plane + y * g.in_w + x]
                         : in[((static_cast<int64_t>(b) * g.in_h + y) * g.in_w + x) * C + c];
          const int64_t o = layout == LAYOUT_NCHW
                                ? (static_cast<int64_t>(b) * C + c) * out_plane + oy * g.out_w + ox
                                : ((static_cast<int64_t>(b) * g.out_h + oy) * g.out_w + ox) * C + c;
          out[o] =
              lowp_narrow(static_cast<uint32_t>(d.rounding) + sum * static_cast<uint32_t>(d.mult), d.shift);
        }
      }
    }
  }
}

int lowp_ops_avgpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_pooling* param) {
  return avgpool(name, ws, input, output, param, LAYOUT_NCHW);
}

int lowp_ops_avgpooling_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                             const opp_pooling* param) {
  return avgpool(name, ws, input, output, param, LAYOUT_NHWC);
}
