// From a network's mask output to the caller's 8-bit mask: class argmax (CPU
// scores) or binarise/invert (GPU bytes), the small-foreground check, the
// turn back, and the hand-over at the caller's size.
#pragma once

#include <kvt_cv/kvt_cv.h>

#include <cstdint>

struct _vtensor_;
struct omnimask_handle;
struct omnimask_params;

// ---- Kernels (unpadded masks of n bytes) ---------------------------------------

// Per pixel of NHWC scores with c channels: labels[k] of the first channel k
// holding the largest value, channel 0 when no value exceeds -1e6. Channels
// from `nlabels` on are not looked at.
void mask_argmax_labels(const float* scores, int64_t pixels, int32_t c, const uint8_t* labels,
                        int32_t nlabels, uint8_t* out);
// Every non-zero byte becomes 255.
void mask_binarise(uint8_t* mask, int64_t n);
// Every byte becomes 255 - byte.
void mask_invert(uint8_t* mask, int64_t n);
// Foreground (0) bytes.
int64_t mask_count_foreground(const uint8_t* mask, int64_t n);

// ---- Caller's mask records ----------------------------------------------------------

enum class mask_record_use { skip, write, invalid };
// skip: another format than GRAY8, or a NULL plane 0; write: a GRAY8 record
// that holds its rows; invalid: a GRAY8 plane without a usable size or stride.
mask_record_use classify_mask_record(const kvtImage& mask);
// 255 over width bytes of each of the mask's rows of plane 0, whatever its
// format; nothing when plane 0 is NULL or does not hold those rows.
void fill_mask_background(kvtImage* mask);

// The labels and switches of one of the three masks.
struct mask_head {
  const uint8_t* labels;
  int32_t label_count;
  bool invert;
  bool binarise;
};

// Turns output tensor `t` (the handle's working size) into `mask`, using the
// handle's mask images. `gpu`: the tensor holds the network's bytes, else
// class scores. False when the tensor cannot give a mask of the working size
// (nothing written) or the image library refused the hand-over to `mask`;
// both are engine failures.
bool postprocess_mask(omnimask_handle* handle, _vtensor_* t, const omnimask_params* params, kvtImage* mask,
                      const mask_head& head, int32_t fg_threshold, bool gpu);
