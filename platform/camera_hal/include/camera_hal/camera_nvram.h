// Stand-in for the camera HAL's tuning-data declarations: the default-data
// types a tuning library serves, the camera scenarios and the per-scenario
// AE and AWB records. Only sizes and part offsets matter to the HAL; the
// records are plain byte arrays so that they carry no padding or alignment.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed underlying type: the HAL passes raw integers here, including ones
// outside the served range, which the library must be able to reject.
enum CAMERA_DATA_TYPE_ENUM : int {
  CAMERA_DATA_TYPE_0 = 0,
  CAMERA_DATA_TYPE_1 = 1,  // 3A default image, built when the library loads
  CAMERA_DATA_TYPE_2 = 2,
  CAMERA_DATA_TYPE_3 = 3,
  CAMERA_DATA_TYPE_4 = 4,  // entry block, built when the library loads
  CAMERA_DATA_TYPE_5 = 5,
  CAMERA_DATA_TYPE_6 = 6,
  CAMERA_DATA_TYPE_7 = 7,
  CAMERA_DATA_TYPE_8 = 8,
  CAMERA_DATA_TYPE_9 = 9,
  CAMERA_DATA_TYPE_10 = 10,
  CAMERA_DATA_TYPE_NUM
};

enum CAM_SCENARIO_T : int {
  CAM_SCENARIO_0 = 0,
  CAM_SCENARIO_1,
  CAM_SCENARIO_2,
  CAM_SCENARIO_3,
  CAM_SCENARIO_4,
  CAM_SCENARIO_5,
  CAM_SCENARIO_6,
  CAM_SCENARIO_NUM
};

struct AE_NVRAM_T {
  uint8_t part1[140];
  uint8_t part2[84];
  uint8_t part3[1120];
  uint8_t part4[124];
};
static_assert(sizeof(AE_NVRAM_T) == 1468, "AE record size");
static_assert(offsetof(AE_NVRAM_T, part2) == 140, "AE part 2 offset");
static_assert(offsetof(AE_NVRAM_T, part3) == 224, "AE part 3 offset");
static_assert(offsetof(AE_NVRAM_T, part4) == 1344, "AE part 4 offset");

struct AWB_NVRAM_T {
  uint8_t data[9456];
};
static_assert(sizeof(AWB_NVRAM_T) == 9456, "AWB record size");

// What the two factories of a tuning library hand out.
typedef int (*PFN_GET_DEFAULT_DATA)(CAMERA_DATA_TYPE_ENUM type, void* dst, unsigned size);
typedef int (*PFN_GET_FLICKER_PARA)(int mode, int binRatio, void* out);
