// Records and sizes a tuning library shares with the camera HAL that loads it.
#pragma once

#include <cstddef>
#include <cstdint>

// Anti-flicker parameters of one (mode, binning ratio) pair.
struct FlickerParams {
  uint32_t levels[9];  // ascending, holding both 100 and 120
  int32_t coefficients[24];
  uint32_t index120;  // position of 120 in levels
  uint32_t index100;  // position of 100 in levels
};
static_assert(sizeof(FlickerParams) == 140, "flicker record size");
static_assert(offsetof(FlickerParams, coefficients) == 36, "flicker coefficients offset");
static_assert(offsetof(FlickerParams, index120) == 132, "flicker index offset");

// Default-data type 7: three of these back to back. The table stays in the
// library, so the HAL may follow the address only while the library is loaded.
struct TuningTableRecord {
  uint32_t lengthMinusOne;
  uint32_t reserved;
  uint32_t valueA;
  uint32_t valueB;
  const uint8_t* table;
};
#if UINTPTR_MAX == 0xffffffffu
// The HAL on the phone reads 20-byte records, 60 bytes for the three.
static_assert(sizeof(TuningTableRecord) == 20, "table record size on the 32-bit target");
static_assert(3 * sizeof(TuningTableRecord) == 60, "type-7 minimum on the 32-bit target");
#endif

namespace tuning {

constexpr int kScenarios = 7;
constexpr uint32_t kAeBytes = 1468;   // one AE_NVRAM_T
constexpr uint32_t kAwbBytes = 9456;  // one AWB_NVRAM_T
constexpr int kFlickerRows = 20;  // modes 0..9 x binning ratios 1, 2

// Sizes of the default-data blobs, and minimum destination sizes where a
// type copies nothing.
constexpr uint32_t kType0Bytes = 1039536;
constexpr uint32_t kType1Bytes = 96504;
constexpr uint32_t kType2Bytes = 1050652;
constexpr uint32_t kType3MinBytes = 225288;
constexpr uint32_t kType4Bytes = 337072;
constexpr uint32_t kType6Bytes = 70520;
constexpr uint32_t kType7Records = 3;
constexpr uint32_t kType9MinBytes = 42928;
constexpr uint32_t kType10Bytes = 42928;

// Pieces of the type-4 block.
constexpr int kEntrySlots = 50;
constexpr uint32_t kEntryBytes = 6440;
constexpr uint32_t kEntryHeaderWords = 8;
constexpr uint32_t kEntryTableBytes = 3200;
constexpr uint32_t kSmallEntryBytes = 252;
constexpr int kPartARows = 30;
constexpr int kPartAWords = 12;
constexpr int32_t kDefaultEntryId = 57;

// Pieces of the type-1 image.
constexpr int kConstants = 34;
constexpr int kTriples = 1601;
constexpr int32_t kNeutralGain = 512;

}  // namespace tuning
