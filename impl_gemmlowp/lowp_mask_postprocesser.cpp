// The mask post-processor: per foreground class the proposals decoded with
// that class's deltas, cut at the minimum size and suppressed; the best
// detections overall as normalised boxes, scores and class indices, and
// pooled features for each.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numeric>

#include "lowp_common.h"
#include "lowp_detect.h"
#include "lowp_detect_util.h"
#include "op_entry.h"
#include "opp_params.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

// All ERROR lines of this file, including the refusals made through lowp_detect_refuse, are filed
// under this source.
ZEST_LOG_SOURCE("impl_gemmlowp/lowp_mask_postprocesser");

namespace {

// Returns the reason to refuse the layer, or nullptr when the operands fit. The inputs are B
// feature maps, then the image, then proposals, box deltas and class logits, so B = 2 needs six
// inputs. The outputs are boxes, scores, classes, a fourth tensor and the pooled features, in that
// order.
const char* check(const std::vector<_vtensor_*>& in, const std::vector<_vtensor_*>& out,
                  const opp_mask_postprocesser& p) {
  const int B = p.featmap_count_;
  if (B < 1 || in.size() != static_cast<size_t>(B) + 4)
    return "expected the feature maps (at least 1) and four more inputs";
  if (out.size() < 5) return "expected five outputs";
  for (const _vtensor_* t : out) {
    if (!t) return "an output is missing";
  }
  for (int i = 0; i <= B; ++i) {
    if (!op_has_shape(in[i])) return "a feature map or the image is missing or empty";
  }
  const _vtensor_* proposals = in[B + 1];
  const _vtensor_* deltas = in[B + 2];
  const _vtensor_* logits = in[B + 3];
  if (!proposals || !deltas || !logits) return "proposals, deltas or logits missing";
  // A negative proposal count is taken as 0. With R = 100 and K = 3, the checks want 400 proposal
  // floats, 300 logits and 100 * 4 * 2 = 800 deltas, since class 0 has no deltas.
  const int64_t R = std::max(proposals->n, 0), K = logits->c;
  if (K < 1 || proposals->checked_count() != 4 * R) return "proposals do not hold four floats each";
  if (logits->checked_count() != R * K) return "class logits do not hold one row per proposal";
  if (deltas->checked_count() != R * 4 * (K - 1)) return "box deltas do not hold four per class and proposal";
  // Only the size per detection (c * h * w) is checked here. The detection count n is set later by
  // lowp_float_rows.
  if (out[0]->c * out[0]->h * out[0]->w != 4 || out[1]->c * out[1]->h * out[1]->w != 1 ||
      out[2]->c * out[2]->h * out[2]->w != 1) {
    return "box, score and class outputs must hold 4, 1 and 1 floats per detection";
  }
  // The channel count comes from the last feature map. Each map must have batch 1 and that count,
  // and the pooled output must have it along with the crop size.
  const int ch = in[B - 1]->c;
  for (int i = 0; i < B; ++i) {
    if (in[i]->n != 1 || in[i]->c != ch) return "pooled feature maps differ in channels";
  }
  if (p.roi_crop_h_ < 1 || p.roi_crop_w_ < 1 || out[4]->c != ch || out[4]->h != p.roi_crop_h_ ||
      out[4]->w != p.roi_crop_w_) {
    return "the pooled output does not fit the crops";
  }
  return nullptr;
}

}  // namespace

int lowp_ops_mask_postprocesser_nhwc_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                         std::vector<_vtensor_*>& outputs,
                                         const opp_mask_postprocesser* param) {
  int ret = 0;
  // In the set-up pass, op_enter ends the call with ret before any operand is looked at.
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!param) return lowp_detect_refuse(zest_log_source, layer, "no parameter record");
  if (const char* why = check(inputs, outputs, *param))
    return lowp_detect_refuse(zest_log_source, layer, why);
  const opp_mask_postprocesser& p = *param;
  const int B = p.featmap_count_;
  // Each non-empty input is brought into NHWC float data here. The loops below read host_f32
  // directly, so this step has to come first.
  for (_vtensor_* t : inputs) {
    if (t->checked_count() > 0 && !t->f32_data(LAYOUT_NHWC, false))
      return lowp_detect_refuse(zest_log_source, layer, "no float data for an input");
  }
  const float image_h = static_cast<float>(inputs[B]->h), image_w = static_cast<float>(inputs[B]->w);
  const int R = std::max(inputs[B + 1]->n, 0);
  _vtensor_* logits = inputs[B + 3];
  const int K = logits->c;

  // The probabilities go into a temporary of the logits' shape, which the unique_ptr frees on
  // every return. An allocation failure refuses the layer just like a softmax failure.
  std::unique_ptr<_vtensor_> prob(new (std::nothrow)
                                      _vtensor_(ws, logits->n, logits->c, logits->h, logits->w));
  if (!prob || softmax_channels_f32(name, ws, logits, prob.get()) != 0)
    return lowp_detect_refuse(zest_log_source, layer, "class softmax failed");
  const float* P = prob->host_f32;
  const float* proposals = inputs[B + 1]->host_f32;
  const float* deltas = inputs[B + 2]->host_f32;

  std::vector<float> det_boxes, det_scores;
  std::vector<int> det_class;
  std::vector<float> boxes, scores;
  const float min_size = static_cast<float>(p.min_size_);
  // Class 0 never yields detections because the loop starts at class 1. Boxes and scores are
  // refilled for each class.
  for (int c = 1; c < K; ++c) {
    boxes.clear();
    scores.clear();
    for (int r = 0; r < R; ++r) {
      lowp_box box;
      // Deltas hold K - 1 groups of four per proposal, and class c uses group c - 1. With K = 3,
      // proposal 2 and class 2 start at float (2 * 2 + 1) * 4 = 20.
      const float* d = deltas + (static_cast<int64_t>(r) * (K - 1) + (c - 1)) * 4;
      // A proposal that lowp_decode_box rejects, for instance one below min_size, is dropped for
      // this class only.
      if (!lowp_decode_box(proposals + 4 * static_cast<int64_t>(r), d, image_h, image_w, min_size, &box))
        continue;
      boxes.insert(boxes.end(), {box.y1, box.x1, box.y2, box.x2});
      scores.push_back(P[static_cast<int64_t>(r) * K + c]);
    }
    // nms_boxes returns indices into this class's lists, best score first and at most
    // per_class_topn_. The kept boxes are therefore copied out before the next class clears the
    // lists.
    for (int k : nms_boxes(boxes, scores, p.per_class_topn_, p.nms_thresh_)) {
      det_boxes.insert(det_boxes.end(), boxes.begin() + 4 * k, boxes.begin() + 4 * k + 4);
      det_scores.push_back(scores[k]);
      det_class.push_back(c);
    }
  }
  // T counts detections over all classes, grouped by class in ascending order.
  const int T = static_cast<int>(det_scores.size());
  // A negative limit keeps nothing.
  const int limit = std::max(p.max_detections_, 0);
  std::vector<int> order(T);
  std::iota(order.begin(), order.end(), 0);
  int D = T;
  // The order changes only when there are more than limit detections: then the D best move to the
  // front, highest score first. Otherwise the class grouping stays as it is.
  if (T > limit) {
    D = limit;
    // NaN scores go last: the comparison must stay a strict weak order.
    auto key = [&](int i) { return std::isnan(det_scores[i]) ? -INFINITY : det_scores[i]; };
    std::partial_sort(order.begin(), order.begin() + D, order.end(),
                      [&](int a, int b) { return key(a) > key(b); });
  }

  // Each output is resized to D rows before writing. The pooled output is claimed here too, so a
  // memory failure refuses the layer before any pooling.
  float* out_boxes = lowp_float_rows(outputs[0], D);
  float* out_scores = lowp_float_rows(outputs[1], D);
  float* out_class = lowp_float_rows(outputs[2], D);
  if (!out_boxes || !out_scores || !out_class || !lowp_float_rows(outputs[4], D)) {
    return lowp_detect_refuse(zest_log_source, layer, "no memory for the detections");
  }
  // The fourth output only gets its row count; nothing is written into it.
  outputs[3]->n = D;
  // Boxes leave as fractions of the image: with an image 800 high, y1 = 200 becomes 0.25.
  const float inv_h = 1.0f / image_h, inv_w = 1.0f / image_w;
  for (int d = 0; d < D; ++d) {
    const int t = order[d];
    const float* b = &det_boxes[static_cast<size_t>(t) * 4];
    out_boxes[4 * d + 0] = b[0] * inv_h;
    out_boxes[4 * d + 1] = b[1] * inv_w;
    out_boxes[4 * d + 2] = b[2] * inv_h;
    out_boxes[4 * d + 3] = b[3] * inv_w;
    out_scores[d] = det_scores[t];
    // Class indices drop the skipped class 0, so class 1 is written as 0.
    out_class[d] = static_cast<float>(det_class[t] - 1);
  }
  // The feature maps are passed in reverse input order, and the normalised box output comes last
  // in the same list that roi_align_multilevel_f32 takes.
  std::vector<_vtensor_*> levels;
  for (int i = B - 1; i >= 0; --i) levels.push_back(inputs[i]);
  levels.push_back(outputs[0]);
  // The image size is truncated to integers for the pooling parameters.
  const roi_align_param rp{static_cast<int32_t>(image_w), static_cast<int32_t>(image_h), p.roi_crop_h_,
                           p.roi_crop_w_, p.roi_canonical_level_};
  // The pooling's return code becomes the entry's. The box, score and class outputs are already
  // written when the pooling fails.
  return roi_align_multilevel_f32(name, ws, levels, outputs[4], &rp);
}

// Runs the same computation, with its return code passed through qopt_code.
int qopt_ops_mask_postprocesser_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                     std::vector<_vtensor_*>& outputs, const opp_mask_postprocesser* param) {
  return qopt_code(lowp_ops_mask_postprocesser_nhwc_f32(name, ws, inputs, outputs, param));
}
