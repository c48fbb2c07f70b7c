/*
 * Turns a network's per-pixel output into an 8-bit mask of the working size in the handle's mask
 * buffer, then hands that mask to the caller's image. Float scores go through mask_argmax_labels.
 * GPU bytes are copied and may be binarised and inverted. Either way the mask then meets the
 * foreground check, which counts 0 bytes and sets the whole mask to 255 when there are too few.
 * Only a GRAY8 caller record with usable rows is written, after an optional turn into the back
 * buffer that undoes the parameters' rotation.
 */
#include "mask_post.h"

#include <tolm/log.h>

#include <cstring>

#include "omnimask.h"
#include "omnimask_handle.h"
#include "omnimask_log.h"
#include "vtensor.h"

namespace {

constexpr float kArgmaxFloor = -1000000.0f;
constexpr int kLogLevelInfo = 3;

// Plane 0 holds `height` rows of `width` bytes at its stride, within the
// int sizes the image library takes.
bool rows_usable(const kvtImage& m) {
  // Example: width 100, stride 128 and height 20 give 2560 bytes, inside the bound. The 64-bit
  // product keeps stride * height from overflowing before the compare.
  return m.width >= 1 && m.height >= 1 && m.stride[0] >= m.width &&
         int64_t{m.stride[0]} * m.height <= INT32_MAX;
}

}  // namespace

void mask_argmax_labels(const float* scores, int64_t pixels, int32_t c, const uint8_t* labels,
                        int32_t nlabels, uint8_t* out) {
  // Only channels below both the tensor's count and the label count are compared. The pointer
  // still advances by c per pixel, so the scores stay aligned when c exceeds nlabels.
  const int32_t used = c < nlabels ? c : nlabels;
  if (used == 2) {
    // The portrait head: two channels, channel 1 only when strictly greater.
    for (int64_t i = 0; i < pixels; ++i, scores += c) {
      // Clamping channel 0 to the floor gives the general loop's result for two channels: scores
      // 0.2 and 0.2 give label 0, and 0.1 and 0.3 give label 1.
      const float m0 = scores[0] > kArgmaxFloor ? scores[0] : kArgmaxFloor;
      out[i] = labels[scores[1] > m0 ? 1 : 0];
    }
    return;
  }
  for (int64_t i = 0; i < pixels; ++i, scores += c) {
    int32_t best = 0;
    float best_value = kArgmaxFloor;
    for (int32_t k = 0; k < used; ++k) {
      if (scores[k] > best_value) {
        best = k;
        best_value = scores[k];
      }
    }
    out[i] = labels[best];
  }
}

void mask_binarise(uint8_t* mask, int64_t n) {
  for (int64_t i = 0; i < n; ++i) mask[i] = mask[i] ? 255 : 0;
}

void mask_invert(uint8_t* mask, int64_t n) {
  for (int64_t i = 0; i < n; ++i) mask[i] = static_cast<uint8_t>(255 - mask[i]);
}

int64_t mask_count_foreground(const uint8_t* mask, int64_t n) {
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) count += mask[i] == 0;
  return count;
}

mask_record_use classify_mask_record(const kvtImage& mask) {
  if (mask.format != KVT_FMT_GRAY8 || mask.plane[0] == nullptr) return mask_record_use::skip;
  return rows_usable(mask) ? mask_record_use::write : mask_record_use::invalid;
}

void fill_mask_background(kvtImage* mask) {
  if (mask->plane[0] == nullptr || !rows_usable(*mask)) return;
  fill_rows(mask->plane[0], mask->stride[0], mask->width, mask->height, 255);
}

bool postprocess_mask(omnimask_handle* handle, _vtensor_* t, const omnimask_params* params, kvtImage* mask,
                      const mask_head& head, int32_t fg_threshold, bool gpu) {
  const int32_t w = handle->work_w;
  const int32_t h = handle->work_h;
  const int64_t pixels = int64_t{w} * h;
  // The tensor must match the handle's working size exactly, because the copy and the argmax below
  // write w * h bytes into the mask buffer.
  if (!t || t->n < 1 || t->c < 1 || t->h != h || t->w != w || t->checked_count() < 0) return false;
  uint8_t* m = handle->buffers.mask.image.plane[0];
  if (gpu) {
    const uint8_t* bytes = t->u8_data(LAYOUT_NHWC, true);
    if (!bytes) return false;
    // The GPU output is taken as one byte per pixel in NHWC order, and only the first `pixels`
    // bytes are copied.
    std::memcpy(m, bytes, static_cast<size_t>(pixels));
    if (head.binarise) mask_binarise(m, pixels);
    if (head.invert) mask_invert(m, pixels);
  } else {
    const float* scores = t->f32_data(LAYOUT_NHWC, false);
    if (!scores) return false;
    mask_argmax_labels(scores, pixels, t->c, head.labels, head.label_count, m);
  }

  ScopeTimer filter_timer("Filter");
  const int64_t foreground = mask_count_foreground(m, pixels);
  if (foreground < fg_threshold) {
    omnimask_log(handle->log_level, kLogLevelInfo, ANDROID_LOG_INFO,
                 "warning fg is too small sum = %d, thredth = %d", static_cast<int>(foreground),
                 fg_threshold);
    // Below the threshold the whole mask becomes 255, a value mask_count_foreground does not
    // count, so the caller gets no foreground.
    std::memset(m, 255, static_cast<size_t>(pixels));
  }

  // A skipped or invalid caller record still returns true: the handle's mask is computed but
  // nothing is handed over.
  if (classify_mask_record(*mask) != mask_record_use::write) return true;
  // The turn back; without a turn the mask image goes to the caller as it is.
  const WorkImage* back = &handle->buffers.mask;
  const int32_t undo = inverse_rotation(params->rotation);
  // Any other undo value, such as 0, leaves `back` on the mask buffer.
  if (undo == 90 || undo == 180 || undo == 270) {
    turn_square(m, handle->buffers.back.image.plane[0], w, 1, undo);
    back = &handle->buffers.back;
  }
  WorkImage caller = wrap_image(*mask);
  return convert_image(&caller, back) != nullptr;
}
