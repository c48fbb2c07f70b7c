// Operator parameter records. The network code fills one per layer call and
// passes it by pointer to const through the front end to whichever backend
// runs the layer, so every backend must agree on these exact layouts.
#pragma once

#include <cstddef>
#include <cstdint>

struct _vtensor_;

// Convolution and deconvolution. Vertical before horizontal; pads are the two
// "before" pads then the two "after" pads. group == input channels (not 1)
// means depthwise.
struct opp_conv {
  int32_t num_output;
  int32_t kernel_h;
  int32_t kernel_w;
  int32_t pad_top;
  int32_t pad_left;
  int32_t pad_bottom;
  int32_t pad_right;
  int32_t stride_h;
  int32_t stride_w;
  int32_t dilation_h;
  int32_t dilation_w;
  int32_t group;
  int32_t extra0;  // writers put 0, 1, 0, -1.0 in the extras; nothing reads them
  int32_t extra1;
  int32_t extra2;
  float extra3;
};

// Maximum and average pooling.
struct opp_pooling {
  int32_t kernel_h;
  int32_t kernel_w;
  int32_t stride_h;
  int32_t stride_w;
  int32_t pad_top;
  int32_t pad_left;
  int32_t pad_bottom;
  int32_t pad_right;
};

// Bilinear resize; non-zero maps corner pixels onto corner pixels.
struct opp_interp {
  int32_t align_corners;
};

// y = (scale * x + shift) ^ power.
struct opp_power {
  float scale;
  float shift;
  float power;
};

// Constant padding: elements added before, then after, each axis.
struct opp_pad {
  int32_t pad_n_before;
  int32_t pad_c_before;
  int32_t pad_h_before;
  int32_t pad_w_before;
  int32_t pad_n_after;
  int32_t pad_c_after;
  int32_t pad_h_after;
  int32_t pad_w_after;
};

// Depth-to-space and space-to-depth.
struct opp_spacedepth {
  int32_t block_size;
  int32_t buffer_type;  // GPU only: plain-buffer side element type, 0 float, 1 uint8
};

// Region proposals over a feature pyramid; boxes are (y1, x1, y2, x2).
struct opp_rcnn_proposal {
  int32_t featmap_count_;
  float min_size_;
  int32_t post_nms_topn_;
  float nms_thresh_;
  int32_t roi_crop_h_;
  int32_t roi_crop_w_;
  int32_t roi_canonical_level_;
  float clip_y_min_;
  float clip_x_min_;
  float clip_y_max_;
  float clip_x_max_;
  const int32_t* feat_strides_;
  const int32_t* num_anchors_;
  _vtensor_* anchors_;
};

// Detection and mask post-processing.
struct opp_mask_postprocesser {
  int32_t reserved_;
  int32_t featmap_count_;
  int32_t min_size_;
  float nms_thresh_;
  int32_t per_class_topn_;
  int32_t max_detections_;
  int32_t roi_crop_h_;
  int32_t roi_crop_w_;
  int32_t roi_canonical_level_;
};

static_assert(sizeof(opp_conv) == 64, "opp_conv is sixteen 32-bit fields");
static_assert(offsetof(opp_conv, group) == 44, "the core reads group as the 12th field");
static_assert(offsetof(opp_conv, extra3) == 60, "opp_conv ends with the float extra");
static_assert(sizeof(opp_pooling) == 32, "opp_pooling is eight int32");
static_assert(offsetof(opp_pooling, kernel_w) == 4, "kernel h, w come first");
static_assert(offsetof(opp_pooling, pad_top) == 16, "pads follow the strides");
static_assert(sizeof(opp_interp) == 4, "opp_interp is one int32");
static_assert(sizeof(opp_power) == 12, "opp_power is three floats");
static_assert(sizeof(opp_pad) == 32, "opp_pad is eight int32");
static_assert(offsetof(opp_pad, pad_n_after) == 16, "after-pads follow the before-pads");
static_assert(sizeof(opp_spacedepth) == 8, "opp_spacedepth is two int32");
static_assert(offsetof(opp_spacedepth, block_size) == 0, "block size is the first field");
static_assert(offsetof(opp_rcnn_proposal, clip_x_max_) == 40, "eleven scalars first");
constexpr size_t opp_rcnn_pointers_at = (44 + alignof(void*) - 1) / alignof(void*) * alignof(void*);
static_assert(offsetof(opp_rcnn_proposal, feat_strides_) == opp_rcnn_pointers_at,
              "the pointers follow the scalars");
static_assert(offsetof(opp_rcnn_proposal, anchors_) == opp_rcnn_pointers_at + 2 * sizeof(void*),
              "anchors are the last field");
static_assert(sizeof(opp_rcnn_proposal) == opp_rcnn_pointers_at + 3 * sizeof(void*),
              "no tail padding (72 bytes on LP64)");
static_assert(sizeof(opp_mask_postprocesser) == 36, "opp_mask_postprocesser is nine 32-bit fields");
static_assert(offsetof(opp_mask_postprocesser, nms_thresh_) == 12, "threshold is the 4th field");
