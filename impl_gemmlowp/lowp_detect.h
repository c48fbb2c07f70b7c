// Float detection post-processing shared by the gemmlowp backend ("LOWP")
// and the quantised backend ("QOPT", which registers the same computation
// under its own names): greedy non-maximum suppression, channel softmax,
// multi-level roi-align, region proposals and the mask post-processor.
//
// Boxes are (y1, x1, y2, x2): image pixels between the stages, normalised to
// the image for the roi-align and the detection output. Every count taken
// from a tensor's dims is checked against the tensors holding the data; a
// mismatch, a missing record or an operand count that does not fit returns
// ERR_LOWP_PARAM after an ERROR line, before any output is written.
#pragma once

#include <cstdint>
#include <vector>

struct _vtensor_;
struct _workspace_;
struct opp_rcnn_proposal;
struct opp_mask_postprocesser;

// Indices of the boxes (four floats each) that survive suppression at IoU
// above `iou_threshold`, best score first, at most max_keep (none when it is
// 0 or negative). A box of zero area survives and suppresses nothing; NaN
// scores sort last.
std::vector<int> nms_boxes(const std::vector<float>& boxes, const std::vector<float>& scores, int max_keep,
                           float iou_threshold);

// Softmax over the channels of each position: out takes in's dims and holds
// float NHWC; in is converted to float NHWC. An entry (counts the call, does
// nothing in the set-up pass) that no operator table holds.
int softmax_channels_f32(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out);

struct roi_align_param {
  int32_t image_w_;
  int32_t image_h_;
  int32_t pooled_h_;
  int32_t pooled_w_;
  int32_t canonical_level_;
};

// Crops of pooled_h_ x pooled_w_ samples per box (the last input holds the
// normalised boxes; out's n is their count) from the pyramid level the box's
// size selects among the other inputs (level 0 for the smallest boxes), into
// out as float NHWC; cells whose sample falls outside the map are 0. An
// entry like softmax_channels_f32.
int roi_align_multilevel_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                             _vtensor_* out, const roi_align_param* param);

// Region proposals: inputs are (features, box deltas, objectness logits) per
// map, coarsest first, then the image; outputs the proposals in pixels and
// their pooled features.
int lowp_ops_rcnn_proposal_nhwc_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                    std::vector<_vtensor_*>& outputs, const opp_rcnn_proposal* param);
// Detections from second-stage class logits and per-class deltas: normalised
// boxes, scores, class indices, a count-only output and pooled features.
int lowp_ops_mask_postprocesser_nhwc_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                         std::vector<_vtensor_*>& outputs,
                                         const opp_mask_postprocesser* param);

// The same two operators under the quantised backend's names.
int qopt_ops_rcnn_proposal_nhwc_f32(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                    std::vector<_vtensor_*>& outputs, const opp_rcnn_proposal* param);
int qopt_ops_mask_postprocesser_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                                     std::vector<_vtensor_*>& outputs, const opp_mask_postprocesser* param);
