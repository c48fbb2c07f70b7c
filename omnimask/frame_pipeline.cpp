// omnimask_process: the frame to the network's input, one engine run, the
// scene head and the three masks.
#include "frame_pipeline.h"

#include <cmath>

#include "cl_tensor.h"
#include "img_input.h"
#include "mask_post.h"
#include "omnimask.h"
#include "omnimask_handle.h"
#include "omnimask_log.h"
#include "profile_report.h"
#include "vtensor.h"

namespace {

// The label table holds eight entries, so scene_head keeps at most this many values.
constexpr int32_t kSceneLabels = 8;
// This is the starting best value. If every value is at or below it, best stays at index 0.
constexpr float kSceneFloor = -9999999.0f;

const uint8_t kLabelsThreeClass[] = {255, 0, 0};
const uint8_t kLabelsTwoClass[] = {255, 0};
// Mask B takes the three-entry label table, and A and C share the two-entry one. Their two flags
// are set the opposite way round from B's.
const mask_head kMaskB = {kLabelsThreeClass, 3, false, true};
const mask_head kMaskA = {kLabelsTwoClass, 2, true, false};
const mask_head kMaskC = {kLabelsTwoClass, 2, true, false};

// The record's planes must hold their rows, and the image library takes int
// sizes.
bool plane_ok(const uint8_t* plane, int32_t stride, int64_t row_bytes, int64_t rows) {
  // The product is formed in 64 bits so the limit check cannot itself overflow. For example,
  // stride 4000 and 600000 rows gives 2.4e9, which is refused.
  return plane != nullptr && stride >= row_bytes && int64_t{stride} * rows <= INT32_MAX;
}

bool frame_ok(const kvtImage& in) {
  if (in.width < 1 || in.height < 1) return false;
  const int64_t w = in.width, h = in.height;
  if (in.format == KVT_FMT_BGR888) return plane_ok(in.plane[0], in.stride[0], 3 * w, h);
  if (in.format == KVT_FMT_NV21) {
    // For the NV21 chroma plane, a width of 5 needs 2*3 = 6 bytes per row, and a height of 5 needs
    // (5+1)/2 = 3 rows.
    return plane_ok(in.plane[0], in.stride[0], w, h) &&
           plane_ok(in.plane[1], in.stride[1], 2 * ((w + 1) / 2), (h + 1) / 2);
  }
  return false;
}

bool valid_index(const _workspace_& ws, int32_t index) {
  // The index is cast only after the negative check, so the unsigned comparison cannot wrap.
  return index >= 0 && static_cast<size_t>(index) < ws.outputs.size();
}

// The frame's pixels into the network's input tensor. On the GPU the upload
// is complete when it returns, before the next frame reuses the image.
bool feed_input(omnimask_handle* h, const uint8_t* pixels) {
  _workspace_* ws = &h->workspace;
  if (ws->inputs.empty()) return false;
  _vtensor_* input = &ws->inputs[0];
  const int32_t n = h->work_w;
  // On the CPU path the pixels are converted as an n x n image with a row stride of 3n and 3
  // channels. Success means img2tensor returned 0.
  if (!h->gpu_requested) return img2tensor(input, pixels, n, n, 3 * n, 3) == 0;

  // On the GPU path the tensor is bound to the caller's pixels and uploaded. A null upload result
  // fails the frame.
  input->bind_u8(const_cast<uint8_t*>(pixels), 1, 3, n, n);
  return cl_upload_buffer_u8(input, CL_MEM_READ_WRITE) != nullptr;
}

void clear_scores(omnimask_result* out) {
  out->scene_scores.clear();
  out->aux_scores.clear();
  out->aux_best = {0, 0.0f};
}

// An engine failure: no stale scores, and all-background masks for a caller
// that does not look at the result.
int fail_frame(omnimask_result* out) {
  clear_scores(out);
  fill_mask_background(&out->mask_a);
  fill_mask_background(&out->mask_b);
  fill_mask_background(&out->mask_c);
  return OMNIMASK_ERR_ENGINE;
}

int run_frame(omnimask_handle* h, const kvtImage& frame, const omnimask_params& params,
              omnimask_result* out) {
  const uint8_t* pixels = frame_prepare(h, frame, params.rotation);
  // The calls short-circuit in order. A null image makes frame_run_network fail, and frame_finish
  // runs only after a successful engine run.
  if (!frame_run_network(h, pixels) || !frame_finish(h, params, out)) return fail_frame(out);
  return OMNIMASK_OK;
}

}  // namespace

int validate_process_args(const kvtImage* in, const omnimask_params* params, const omnimask_result* out) {
  if (!in || !params || !out || !frame_ok(*in)) return OMNIMASK_ERR_INVALID;
  for (const kvtImage* m : {&out->mask_a, &out->mask_b, &out->mask_c}) {
    if (classify_mask_record(*m) == mask_record_use::invalid) return OMNIMASK_ERR_INVALID;
  }
  return OMNIMASK_OK;
}

const uint8_t* prepare_network_image(frame_buffers* b, int32_t n, const kvtImage& frame, int32_t rotation) {
  const WorkImage src = wrap_image(frame);
  // A frame already at the working size needs one conversion, straight into the converted buffer.
  if (frame.width == n && frame.height == n) {
    if (!convert_image(&b->converted, &src)) return nullptr;
  } else {
    // Scaled in its own format first, converted at the working size. A step
    // the image library refuses would leave the previous frame's pixels.
    WorkImage* scaled = frame.format == KVT_FMT_NV21 ? &b->scaled_nv21 : &b->scaled_bgr;
    // Each format scales into its own buffer. Both steps must succeed.
    if (!convert_image(scaled, &src) || !convert_image(&b->converted, scaled)) return nullptr;
  }
  // Any other angle, including 0 or 45, returns the unturned image.
  if (rotation != 90 && rotation != 180 && rotation != 270) return b->converted.image.plane[0];
  turn_square(b->converted.image.plane[0], b->turned.image.plane[0], n, 3, rotation);
  return b->turned.image.plane[0];
}

float scene_threshold(int32_t label) {
  switch (label) {
    case 2:
      return 0.0f;
    case 4:
    case 8:
      return 0.85f;
    case 7:
      return 0.8f;
    case 6:
      return 0.65f;
    default:
      return 0.8f;
  }
}

void scene_head(const float* values, int32_t count, const int32_t labels[8], bool softmax,
                omnimask_result* out) {
  // For count < 1, nothing is appended and scene_best is left untouched.
  if (count < 1) return;
  if (count > kSceneLabels) count = kSceneLabels;
  auto& scores = out->scene_scores;
  // Pairs are appended after any existing ones, so every index below is offset by first.
  const size_t first = scores.size();
  int32_t best = 0;
  float best_value = kSceneFloor;
  for (int32_t i = 0; i < count; ++i) {
    scores.emplace_back(labels[i], values[i]);
    // The strict comparison keeps the earlier index on ties. Softmax preserves order, so the raw
    // best is also the most probable.
    if (values[i] > best_value) {
      best = i;
      best_value = values[i];
    }
  }
  if (softmax) {
    // Shifted by the largest value so that large values cannot overflow expf;
    // the probabilities are the same.
    float shift = -INFINITY;
    for (int32_t i = 0; i < count; ++i) shift = values[i] > shift ? values[i] : shift;
    // A non-finite maximum, such as every value being -inf, would make s - shift NaN. A shift of 0
    // is used instead, so each exp is 0 and the sum is 0.
    if (!std::isfinite(shift)) shift = 0.0f;
    float sum = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
      float& s = scores[first + i].second;
      s = std::exp(s - shift);
      sum += s;
    }
    // A zero sum is divided by 1, so every score stays 0.
    const float divisor = sum == 0.0f ? 1.0f : sum;
    for (int32_t i = 0; i < count; ++i) scores[first + i].second /= divisor;
  }
  const std::pair<int32_t, float>& chosen = scores[first + best];
  // Suppose softmax gives labels {3, 7} the scores {0.1, 0.7}. Label 7 needs 0.8, so scene_best
  // falls back to (3, 0.1), whatever that pair's own value.
  out->scene_best = chosen.second < scene_threshold(chosen.first) ? scores[first] : chosen;
}

const uint8_t* frame_prepare(omnimask_handle* h, const kvtImage& frame, int32_t rotation) {
  ScopeTimer timer("Prep");
  return prepare_network_image(&h->buffers, h->work_w, frame, rotation);
}

bool frame_run_network(omnimask_handle* h, const uint8_t* pixels) {
  _workspace_* ws = &h->workspace;
  if (!pixels || !feed_input(h, pixels) || impl_run(ws) < 0) return false;
  if (ws->use_gpu) {
    // On the GPU, the output kinds are set after each run so the readers below treat the scene
    // output as an f16 image and the masks as u8 buffers. Invalid indices, including -1, are
    // skipped.
    if (valid_index(*ws, h->scene_index)) ws->outputs[h->scene_index].kind = KIND_CL_IMAGE_F16;
    for (int32_t index : {h->mask_b_index, h->mask_a_index, h->mask_c_index}) {
      if (valid_index(*ws, index)) ws->outputs[index].kind = KIND_CL_BUFFER_U8;
    }
  }
  return true;
}

bool frame_finish(omnimask_handle* h, const omnimask_params& params, omnimask_result* out) {
  _workspace_* ws = &h->workspace;
  // Clearing first keeps each frame's vectors to this frame's pairs only.
  clear_scores(out);
  // An index of -1 means the handle has no scene output, so scene_best keeps its previous value.
  if (h->scene_index != -1) {
    if (!valid_index(*ws, h->scene_index)) return false;
    _vtensor_* t = &ws->outputs[h->scene_index];
    const int32_t count = t->checked_count();
    // A non-positive count leaves values null, which fails the frame.
    const float* values = count > 0 ? t->f32_data(LAYOUT_NCHW, false) : nullptr;
    if (!values) return false;
    // Softmax is applied only for handles that requested the GPU.
    scene_head(values, count, h->scene_labels, h->gpu_requested, out);
  }
  {
    ScopeTimer timer("Merge_Flip");
    const struct {
      int32_t index;
      kvtImage* mask;
      const mask_head& head;
    } masks[] = {{h->mask_b_index, &out->mask_b, kMaskB},
                 {h->mask_a_index, &out->mask_a, kMaskA},
                 {h->mask_c_index, &out->mask_c, kMaskC}};
    // Masks are handled in the order b, a, c. The first failure stops the loop, and fail_frame
    // then fills all three with background.
    for (const auto& m : masks) {
      if (m.index == -1) {
        fill_mask_background(m.mask);
        continue;
      }
      if (!valid_index(*ws, m.index) || !postprocess_mask(h, &ws->outputs[m.index], &params, m.mask, m.head,
                                                          params.fg_threshold, h->gpu_requested)) {
        return false;
      }
    }
  }
  // The profile is printed only on the CPU path.
  if (!ws->use_gpu) print_profile(ws);
  return true;
}

OMNIMASK_EXPORT int omnimask_process(void* handle, const kvtImage* in, const omnimask_params* params,
                                     omnimask_result* out) {
  if (!handle) return OMNIMASK_ERR_HANDLE;
  // Any validation failure is reported as OMNIMASK_ERR_INVALID, and the null handle check comes
  // before it.
  if (validate_process_args(in, params, out) != OMNIMASK_OK) return OMNIMASK_ERR_INVALID;
  ScopeTimer timer("Omnimask_Process");
  try {
    // An exception escaping the frame becomes an engine failure, with background masks.
    return run_frame(static_cast<omnimask_handle*>(handle), *in, *params, out);
  } catch (...) {
    // Only the result vectors allocate here.
    return fail_frame(out);
  }
}
