// Greedy non-maximum suppression, the channel softmax, the float output
// claim and the refusal of the detection operators.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "lowp_common.h"
#include "lowp_detect.h"
#include "lowp_detect_util.h"
#include "op_entry.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_nms");

namespace {

// Side lengths along the two axes of a box whose corners may come in either
// order; min and max ignore a NaN operand.
inline float area_of(const float* b) {
  return (std::fmax(b[1], b[3]) - std::fmin(b[1], b[3])) * (std::fmax(b[0], b[2]) - std::fmin(b[0], b[2]));
}

inline float overlap(float a0, float a1, float b0, float b1) {
  const float v =
      std::fmin(std::fmax(b0, b1), std::fmax(a0, a1)) - std::fmax(std::fmin(b0, b1), std::fmin(a0, a1));
  return v < 0.0f ? 0.0f : v;
}

}  // namespace

std::vector<int> nms_boxes(const std::vector<float>& boxes, const std::vector<float>& scores, int max_keep,
                           float iou_threshold) {
  // A score list shorter than the boxes limits the candidates to the scored ones.
  const int n = static_cast<int>(std::min(boxes.size() / 4, scores.size()));
  const int limit = std::min(n, std::max(max_keep, 0));
  std::vector<int> kept;
  if (limit == 0) return kept;
  kept.reserve(limit);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // NaN scores go last: the comparison must stay a strict weak order.
  auto key = [&](int i) { return std::isnan(scores[i]) ? -INFINITY : scores[i]; };
  std::sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
  for (int i : order) {
    const float* a = &boxes[static_cast<size_t>(i) * 4];
    const float area_a = area_of(a);
    bool suppressed = false;
    if (area_a > 0.0f) {
      for (auto k = kept.rbegin(); k != kept.rend(); ++k) {
        const float* b = &boxes[static_cast<size_t>(*k) * 4];
        const float area_b = area_of(b);
        if (!(area_b > 0.0f)) continue;
        const float inter = overlap(a[1], a[3], b[1], b[3]) * overlap(a[0], a[2], b[0], b[2]);
        const float iou = inter / ((area_b + area_a) - inter);
        if (iou > iou_threshold) {
          suppressed = true;
          break;
        }
      }
    }
    if (!suppressed) kept.push_back(i);
    if (static_cast<int>(kept.size()) == limit) break;
  }
  return kept;
}

int softmax_channels_f32(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!in || !out || in->checked_count() < 0) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing input %p or output %p", layer, (void*)in, (void*)out);
    return ERR_LOWP_PARAM;
  }
  // The input is read before the copy: a refusal must not hand its broken
  // labelling to the output.
  const float* src = in->f32_data(LAYOUT_NHWC, false);
  if (src && in != out && in->copy_to(out) < 0) return ERR_LOWP_PARAM;
  float* dst = src ? out->f32_data(LAYOUT_NHWC, true) : nullptr;
  if (!dst) {
    ZLOG(ZEST_LOG_ERROR, "%s: no float data", layer);
    return ERR_LOWP_PARAM;
  }
  const int64_t rows = static_cast<int64_t>(in->h) * in->w * out->n;
  const int ch = out->c;
  for (int64_t r = 0; r < rows && ch > 0; ++r) {
    const float* x = src + r * ch;
    float* y = dst + r * ch;
    float m = x[0];
    for (int k = 1; k < ch; ++k) m = std::fmax(m, x[k]);
    float sum = 0.0f;
    for (int k = 0; k < ch; ++k) {
      y[k] = std::exp(x[k] - m);
      sum += y[k];
    }
    const float inv = 1.0f / sum;
    for (int k = 0; k < ch; ++k) y[k] *= inv;
  }
  return 0;
}

float* lowp_float_rows(_vtensor_* t, int rows) {
  if (t->n != rows || !t->host_f32) {
    t->release();
    // A bound buffer's size is unknown: the tensor takes one of its own.
    t->host_f32 = nullptr;
    t->f32_external = 0;
    t->n = rows;
  }
  return t->f32_data(LAYOUT_NHWC, true);
}

int32_t lowp_detect_refuse(const char* source, const char* layer, const char* what) {
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: %s, ErrorCode = 0x%x", layer, what,
           static_cast<unsigned>(ERR_LOWP_PARAM));
  return ERR_LOWP_PARAM;
}
