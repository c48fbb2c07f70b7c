// The region-proposal operator: objectness by a two-way softmax per anchor,
// anchors laid over every map and decoded with their deltas, one suppression
// over the candidates of all maps, and pooled features for the proposals.
#include <algorithm>
#include <memory>
#include <new>

#include "lowp_common.h"
#include "lowp_detect.h"
#include "lowp_detect_util.h"
#include "op_entry.h"
#include "opp_params.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_rcnn_proposal");

namespace {

// The shapes every step below relies on.
const char* check(const std::vector<_vtensor_*>& in, const std::vector<_vtensor_*>& out,
                  const opp_rcnn_proposal& p) {
  // Returns null when the inputs fit, else the reason the entry logs. Inputs come in triples per
  // map i: in[3i] the features to pool, in[3i+1] the box deltas, in[3i+2] the objectness logits,
  // then the image last; two maps need 7 inputs.
  const int M = p.featmap_count_;
  if (M < 2 || in.size() != static_cast<size_t>(3) * M + 1)
    return "expected 3 inputs per feature map (at least 2) and the image";
  // The first output takes four floats per proposal, in the order y1, x1, y2, x2; the second takes
  // the pooled crops.
  if (out.size() < 2 || !out[0] || !out[1] || out[0]->c * out[0]->h * out[0]->w != 4)
    return "expected two outputs, four floats per proposal";
  if (!p.feat_strides_ || !p.num_anchors_ || !p.anchors_) return "missing strides, anchor counts or anchors";
  for (const _vtensor_* t : in) {
    if (!op_has_shape(t)) return "an input is missing or empty";
  }
  int64_t anchors = 0;
  for (int i = 0; i < M; ++i) {
    const _vtensor_* deltas = in[3 * i + 1];
    const _vtensor_* logits = in[3 * i + 2];
    const int64_t A = p.num_anchors_[i];
    // Positions come from the delta map, and the logits must cover the same positions. For
    // example, a 10x12 map with A = 3 needs 1440 deltas and 720 logits.
    const int64_t positions = static_cast<int64_t>(deltas->h) * deltas->w;
    if (A < 1 || deltas->n != 1 || deltas->count() != positions * A * 4)
      return "box deltas do not hold H x W x A x 4 values";
    if (logits->n != 1 || logits->c % 2 != 0 || logits->count() != positions * A * 2)
      return "objectness logits do not hold 2 x A values per position";
    anchors += A;
  }
  // The base anchors of all maps lie one after another, four floats each, so they must cover the
  // sum of A over the maps.
  if (p.anchors_->checked_count() < 4 * anchors) return "too few base anchors";
  // Channels come from the last map's features. The roi-align levels are in[3i] for i from 1 up,
  // and they must match this count and the pooled output.
  const int ch = in[3 * (M - 1)]->c;
  for (int i = 1; i < M; ++i) {
    if (in[3 * i]->n != 1 || in[3 * i]->c != ch) return "pooled feature maps differ in channels";
  }
  if (p.roi_crop_h_ < 1 || p.roi_crop_w_ < 1 || out[1]->c != ch || out[1]->h != p.roi_crop_h_ ||
      out[1]->w != p.roi_crop_w_) {
    return "the pooled output does not fit the crops";
  }
  return nullptr;
}

}  // namespace

// Candidates from all maps pass one suppression. The kept boxes go to output 0 in pixels and,
// divided by the image size, to roi-align, which fills output 1. Every refusal returns through
// lowp_detect_refuse.
int lowp_ops_rcnn_proposal_nhwc_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                    std::vector<_vtensor_*>& outputs, const opp_rcnn_proposal* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!param) return lowp_detect_refuse(zest_log_source, layer, "no parameter record");
  if (const char* why = check(inputs, outputs, *param))
    return lowp_detect_refuse(zest_log_source, layer, why);
  const opp_rcnn_proposal& p = *param;
  const int M = p.featmap_count_;
  // Every input, the image included, must yield float NHWC data before anything is computed; the
  // loops below read host_f32 of the deltas.
  for (_vtensor_* t : inputs) {
    if (!t->f32_data(LAYOUT_NHWC, false))
      return lowp_detect_refuse(zest_log_source, layer, "no float data for an input");
  }
  const float* base = p.anchors_->f32_data(LAYOUT_NCHW, false);
  if (!base) return lowp_detect_refuse(zest_log_source, layer, "no float data for the anchors");
  const float image_h = static_cast<float>(inputs[3 * M]->h), image_w = static_cast<float>(inputs[3 * M]->w);

  // Candidates per map, kept in candidate order.
  std::vector<std::vector<float>> map_boxes(M), map_scores(M);
  // Index of map i's first base anchor. With A = 3 for both maps, the offsets are 0 and 3, so map
  // 1 reads from base + 12.
  int64_t anchor_offset = 0;
  for (int i = 0; i < M; ++i) {
    _vtensor_* logits = inputs[3 * i + 2];
    const int c = logits->c, h = logits->h;
    // Consecutive (background, foreground) pairs as a two-channel tensor.
    logits->c = 2;
    // With A = 3 the logits have c = 6 channels. As a two-channel tensor the height becomes 3h, so
    // each (background, foreground) pair is softmaxed on its own.
    logits->h = c * h / 2;
    std::unique_ptr<_vtensor_> prob(new (std::nothrow) _vtensor_(ws, logits->n, 2, logits->h, logits->w));
    // A failed allocation counts as a failed softmax.
    const int soft = prob ? softmax_channels_f32(name, ws, logits, prob.get()) : ERR_LOWP_PARAM;
    // The caller's shape is put back before the result is looked at, so a failure also leaves the
    // input as it was.
    logits->c = c;
    logits->h = h;
    if (soft != 0) return lowp_detect_refuse(zest_log_source, layer, "objectness softmax failed");
    const float* P = prob->host_f32;

    const _vtensor_* deltas = inputs[3 * i + 1];
    const float* D = inputs[3 * i + 1]->host_f32;
    const int H = deltas->h, W = deltas->w, A = p.num_anchors_[i], s = p.feat_strides_[i];
    const float* b = base + 4 * anchor_offset;
    anchor_offset += A;
    std::vector<float>& boxes = map_boxes[i];
    std::vector<float>& scores = map_scores[i];
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        // Each position shifts the base anchors by the map's stride. With s = 16 at y = 2 and x =
        // 3, they move 32 down and 48 right.
        const float sy = static_cast<float>(s * y), sx = static_cast<float>(s * x);
        for (int a = 0; a < A; ++a) {
          const float* ba = b + 4 * a;
          // The near edges are held at or above clip_y_min_ and clip_x_min_. The far edges are
          // held at or below the image size plus clip_y_max_ and clip_x_max_.
          const float anchor[4] = {std::max(ba[0] + sy, p.clip_y_min_), std::max(ba[1] + sx, p.clip_x_min_),
                                   std::min(ba[2] + sy, image_h + p.clip_y_max_),
                                   std::min(ba[3] + sx, image_w + p.clip_x_max_)};
          // Candidate index in position-major, anchor-minor order. With W = 5 and A = 3, (y 1, x
          // 2, a 1) gives j = 22, so its deltas start at D + 88 and its foreground score is P[45].
          const int64_t j = (static_cast<int64_t>(y) * W + x) * A + a;
          lowp_box box;
          // A box that lowp_decode_box refuses (it also takes min_size_) is dropped with its
          // score, so boxes keep four floats per score.
          if (!lowp_decode_box(anchor, D + 4 * j, image_h, image_w, p.min_size_, &box)) continue;
          boxes.insert(boxes.end(), {box.y1, box.x1, box.y2, box.x2});
          scores.push_back(P[2 * j + 1]);
        }
      }
    }
  }
  // The finest map first.
  std::vector<float> boxes, scores;
  for (int i = M - 1; i >= 0; --i) {
    boxes.insert(boxes.end(), map_boxes[i].begin(), map_boxes[i].end());
    scores.insert(scores.end(), map_scores[i].begin(), map_scores[i].end());
  }
  // keep holds indices into the merged candidates, and the box of proposal k sits at boxes[4 *
  // keep[k]]. N may be 0, in which case the copy loop writes nothing.
  const std::vector<int> keep = nms_boxes(boxes, scores, p.post_nms_topn_, p.nms_thresh_);
  const int N = static_cast<int>(keep.size());

  float* proposals = lowp_float_rows(outputs[0], N);
  std::unique_ptr<_vtensor_> normalised(new (std::nothrow) _vtensor_(ws, N, 4, 1, 1));
  float* r = normalised ? normalised->f32_data(LAYOUT_NHWC, true) : nullptr;
  if (!proposals || !r || !lowp_float_rows(outputs[1], N))
    return lowp_detect_refuse(zest_log_source, layer, "no memory for the proposals");
  // Normalised coordinates: y1 = 100 on an image 400 high gives 0.25.
  const float inv_h = 1.0f / image_h, inv_w = 1.0f / image_w;
  for (int k = 0; k < N; ++k) {
    const float* src = &boxes[static_cast<size_t>(keep[k]) * 4];
    std::copy(src, src + 4, proposals + 4 * k);
    r[4 * k + 0] = src[0] * inv_h;
    r[4 * k + 1] = src[1] * inv_w;
    r[4 * k + 2] = src[2] * inv_h;
    r[4 * k + 3] = src[3] * inv_w;
  }
  std::vector<_vtensor_*> levels;
  // The features of maps M-1 down to 1 become roi-align levels 0 and up. The normalised boxes go
  // last, because roi-align reads its boxes from the last input.
  for (int i = M - 1; i >= 1; --i) levels.push_back(inputs[3 * i]);
  levels.push_back(normalised.get());
  const roi_align_param rp{static_cast<int32_t>(image_w), static_cast<int32_t>(image_h), p.roi_crop_h_,
                           p.roi_crop_w_, p.roi_canonical_level_};
  return roi_align_multilevel_f32(name, ws, levels, outputs[1], &rp);
}

int qopt_ops_rcnn_proposal_nhwc_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                    std::vector<_vtensor_*>& outputs, const opp_rcnn_proposal* param) {
  // Converts the result with qopt_code for the QOPT operator table.
  return qopt_code(lowp_ops_rcnn_proposal_nhwc_f32(name, ws, inputs, outputs, param));
}
