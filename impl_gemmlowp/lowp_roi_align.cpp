// Multi-level roi-align: per box one pyramid level chosen by its size, then
// bilinear samples on a regular grid spanning the box.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lowp_common.h"
#include "lowp_detect.h"
#include "op_entry.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_roi_align");

namespace {

// Level for one box: the floor of v, held to 0 through levels - 1. A single level, a non-positive
// or NaN area, and a negative v all give 0.
int level_of(const float* box, const roi_align_param& p, int levels) {
  if (levels < 2) return 0;
  // Area in pixels: the normalised height and width scaled by the image size.
  const float area =
      static_cast<float>(p.image_h_) * static_cast<float>(p.image_w_) * (box[3] - box[1]) * (box[2] - box[0]);
  if (!(area > 0.0f)) return 0;
  // When sqrt(area) times the constant equals 1, log2 gives 0 and v = canonical_level_ - 2. Each
  // doubling of the box side adds 1.
  const float v =
      (static_cast<float>(p.canonical_level_) + -2.0f) + std::log2(std::sqrt(area) * 0.004464286f);
  if (!(v >= 0.0f)) return 0;
  if (v >= static_cast<float>(levels - 1)) return levels - 1;
  return static_cast<int>(v);
}

// Sample position i of `pooled` along an axis of `extent` pixels spanning
// [lo, hi] of the normalised box.
float sample_at(float lo, float hi, int extent, int pooled, float step, int i) {
  // With one sample, it sits at the box centre: lo = 0.25, hi = 0.75 and extent 9 give 4.0,
  // computed in double.
  if (pooled == 1) {
    return static_cast<float>(static_cast<double>(lo + hi) * (static_cast<double>(extent - 1) * 0.5));
  }
  // Samples start at the box's low edge in pixels and advance by step. lo = 0.25, hi = 0.75,
  // extent 9 and pooled 3 give step 2 and samples at 2, 4 and 6.
  return std::fmaf(lo, static_cast<float>(extent - 1), static_cast<float>(i) * step);
}

}  // namespace

// The inputs are the levels followed by the box tensor. Its out->n boxes are four normalised
// floats each (y1, x1, y2, x2), and each one is cropped from the level chosen by level_of into an
// NHWC crop of pooled_h_ x pooled_w_ x channels.
int roi_align_multilevel_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                             _vtensor_* out, const roi_align_param* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  const int levels = static_cast<int>(inputs.size()) - 1;
  if (!param || levels < 1 || !out || out->checked_count() < 0 || !inputs.back()) {
    ZLOG(ZEST_LOG_ERROR, "%s: roi-align needs parameters, an output and at least one level", layer);
    return ERR_LOWP_PARAM;
  }
  const int boxes = std::max(out->n, 0);
  const int ph = param->pooled_h_, pw = param->pooled_w_;
  const int ch = inputs[0] ? inputs[0]->c : 0;
  bool fits = ph >= 1 && pw >= 1 && ch >= 1 && out->c == ch && out->h == ph && out->w == pw &&
              inputs.back()->checked_count() >= 4 * static_cast<int64_t>(boxes);
  for (int l = 0; fits && l < levels; ++l) {
    const _vtensor_* m = inputs[l];
    // Every level needs one image with the first level's channels, and the output may not be one
    // of the levels.
    fits = op_has_shape(m) && m->n == 1 && m->c == ch && m != out;
  }
  if (!fits) {
    ZLOG(ZEST_LOG_ERROR, "%s: %d boxes, levels and output %dx%dx%dx%d do not fit crops of %dx%d", layer,
         boxes, out->n, out->c, out->h, out->w, ph, pw);
    return ERR_LOWP_PARAM;
  }
  const float* box = inputs.back()->f32_data(LAYOUT_NHWC, false);
  float* dst = box ? out->f32_data(LAYOUT_NHWC, true) : nullptr;
  if (!dst) {
    ZLOG(ZEST_LOG_ERROR, "%s: no float data", layer);
    return ERR_LOWP_PARAM;
  }
  if (boxes == 0) return 0;
  // Cells that no sample reaches read as 0.
  std::memset(dst, 0, sizeof(float) * static_cast<size_t>(boxes) * ph * pw * ch);
  // The box pointer advances four floats per crop, in step with b.
  for (int b = 0; b < boxes; ++b, box += 4) {
    _vtensor_* map = inputs[level_of(box, *param, levels)];
    const float* src = map->f32_data(LAYOUT_NHWC, false);
    if (!src) return ERR_LOWP_PARAM;
    const int H = map->h, W = map->w;
    const float y1 = box[0], x1 = box[1], y2 = box[2], x2 = box[3];
    // The sample spacing in map pixels. It is 0 for a single sample, which sample_at places at the
    // centre.
    const float step_y = ph > 1 ? (y2 - y1) * static_cast<float>(H - 1) / static_cast<float>(ph - 1) : 0.0f;
    const float step_x = pw > 1 ? (x2 - x1) * static_cast<float>(W - 1) / static_cast<float>(pw - 1) : 0.0f;
    float* crop = dst + static_cast<int64_t>(b) * ph * pw * ch;
    for (int i = 0; i < ph; ++i) {
      const float in_y = sample_at(y1, y2, H, ph, step_y, i);
      // A sample outside the map, or NaN, is skipped, so its cell keeps the 0 written above.
      if (!(in_y >= 0.0f && in_y <= static_cast<float>(H - 1))) continue;
      // Bilinear weights: in_y = 2.25 reads rows 2 and 3 with y_lerp 0.25. On a whole row, top
      // equals bottom and y_lerp is 0.
      const int top = static_cast<int>(std::floor(in_y)), bottom = static_cast<int>(std::ceil(in_y));
      const float y_lerp = in_y - static_cast<float>(top);
      for (int j = 0; j < pw; ++j) {
        const float in_x = sample_at(x1, x2, W, pw, step_x, j);
        if (!(in_x >= 0.0f && in_x <= static_cast<float>(W - 1))) continue;
        const int left = static_cast<int>(std::floor(in_x)), right = static_cast<int>(std::ceil(in_x));
        const float x_lerp = in_x - static_cast<float>(left);
        const float* tl = src + (static_cast<int64_t>(top) * W + left) * ch;
        const float* tr = src + (static_cast<int64_t>(top) * W + right) * ch;
        const float* bl = src + (static_cast<int64_t>(bottom) * W + left) * ch;
        const float* br = src + (static_cast<int64_t>(bottom) * W + right) * ch;
        float* o = crop + (static_cast<int64_t>(i) * pw + j) * ch;
        for (int k = 0; k < ch; ++k) {
          const float top_v = tl[k] + (tr[k] - tl[k]) * x_lerp;
          const float bottom_v = bl[k] + (br[k] - bl[k]) * x_lerp;
          o[k] = top_v + (bottom_v - top_v) * y_lerp;
        }
      }
    }
  }
  return 0;
}
