// Scenarios that run in a child process of their own, for state that lives
// for the whole process: CHECK leaves the scenario with 1 and the failed
// condition on stderr, and the child's exit code tells the test.
#pragma once

#include <cstdio>

#include "image_fixture.h"
#include "omnimask.h"
#include "scene_fixture.h"

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #cond); \
      return 1;                                                         \
    }                                                                   \
  } while (0)

namespace childtest {

// The handle segments a 320 x 240 NV21 frame: mask b overlaps the subject by
// more than `min_iou`.
inline int check_segments(void* h, double min_iou) {
  imgtest::OwnedImage frame = scenetest::render_frame(KVT_FMT_NV21, 320, 240);
  imgtest::OwnedImage mask(KVT_FMT_GRAY8, 320, 240);
  omnimask_result res;
  res.mask_b = mask.img;
  const omnimask_params params = {90, 0};
  CHECK(omnimask_process(h, &frame.img, &params, &res) == 0);
  CHECK(scenetest::subject_iou(mask.img) > min_iou);
  return 0;
}

}  // namespace childtest
