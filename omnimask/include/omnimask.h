// libkvt_omnimask: portrait and scene segmentation of camera frames.
//
// A C++ header: the exported functions have unmangled names, but the result
// record carries std::vector and std::pair.
//
//   void* h = omnimask_init(8, 4, 0);          // 6, 8 or 9; NULL on failure
//   omnimask_result res;                        // caller-owned
//   res.mask_b = {KVT_FMT_GRAY8, w, h, 0, {plane}, {stride}};
//   omnimask_params p = {0, 0};                 // rotation, fg_threshold
//   int rc = omnimask_process(h, &frame, &p, &res);
//   omnimask_uninit(h);
//
// Selectors: 8 the portrait network on the CPU (mask b only); 6 and 9 the
// multi-task networks on the GPU (masks a, b, c; 6 also a scene label). When
// no usable GPU is found, 6 and 9 give a portrait handle, and from then on
// every selector of the process does.
//
// Frames: NV21 or BGR888, at most 32,768 pixels wide and tall (the image
// library scales nothing larger; such a frame gives OMNIMASK_ERR_ENGINE).
//
// Masks: 0 = foreground, 255 = background. A mask the handle's network has an
// output for (b; on the GPU also a and c) is written into a GRAY8 record,
// scaled bilinearly to its size, so along the outline it takes the values in
// between (the lower, the more foreground; v < 128 cuts mask b where the
// network's outline lies). Masks a and c keep the network's margin in their
// background: 96 (barely background) to 255 (surely); cut them at v < 48.
// A record of another format is left alone. A mask the network
// has no output for (a and c of a portrait handle) is filled with background
// whatever the record's format: width bytes of 255 in each of its height rows
// of plane 0, at its stride. Records with a NULL plane 0, and for that fill
// records whose plane 0 cannot hold those rows, are left alone.
#pragma once

#include <kvt_cv/kvt_cv.h>

#include <cstdint>
#include <utility>
#include <vector>

#define OMNIMASK_EXPORT extern "C" __attribute__((visibility("default")))

// omnimask_process results.
constexpr int OMNIMASK_OK = 0;
// An argument was refused before any work: NULL record, frame not NV21 or
// BGR888, width or height below 1, NULL plane (luma or chroma), stride shorter
// than a row, or a GRAY8 mask with a plane but no valid size or stride.
// The result record is untouched.
constexpr int OMNIMASK_ERR_INVALID = -1;
// The engine or the image library failed on this frame (a frame wider or
// taller than 32,768 pixels ends here): all three mask records are filled
// with background like a mask without an output (whatever their format), and
// the score vectors are emptied.
constexpr int OMNIMASK_ERR_ENGINE = -2;
// NULL handle; the result record is untouched.
constexpr int OMNIMASK_ERR_HANDLE = -3;

struct omnimask_params {
  int32_t rotation;      // 90 clockwise, 270 counter-clockwise, 180 vertical flip, else none
  int32_t fg_threshold;  // a mask with fewer foreground pixels becomes all 255
};

struct omnimask_result {
  std::vector<std::pair<int32_t, float>> scene_scores;  // (label, probability), emptied each frame
  std::vector<std::pair<int32_t, float>> aux_scores;    // emptied each frame
  std::pair<int32_t, float> aux_best{0, 0.0f};
  std::pair<int32_t, float> scene_best{0, 0.0f};  // written only by a handle with a scene output
  kvtImage mask_a{};
  kvtImage mask_b{};
  kvtImage mask_c{};
};

struct omnimask_version_info {
  int32_t major;
  int32_t minor;
  int32_t patch;
  int32_t reserved;
  const char* version;
  const char* build_date;
};

// `nthread` goes to the engine's start-up log only: the engine always runs
// 4 threads. `reserved` has no effect.
OMNIMASK_EXPORT void* omnimask_init(int selector, int nthread, int reserved);
OMNIMASK_EXPORT int omnimask_process(void* handle, const kvtImage* in, const omnimask_params* params,
                                     omnimask_result* out);
// Always 0; NULL is accepted.
OMNIMASK_EXPORT int omnimask_uninit(void* handle);
OMNIMASK_EXPORT omnimask_version_info omnimask_version();
// Level first: 0..4 is stored, anything else stores 0; NULL is ignored.
// At 3 and above the small-foreground warning is logged.
OMNIMASK_EXPORT void omnimask_setloglevel(int level, void* handle);
