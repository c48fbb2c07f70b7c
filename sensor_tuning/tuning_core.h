// The code every tuning library shares. A library is one source file that
// includes its sensor's data description and this header, then expands
// TUNING_SENSOR_LIBRARY once; see camera_tuning_para_*.cpp. The build passes
// TUNING_DATA_DIR, the folder of the sensor's generated tables.
#pragma once

#include <android/log.h>
#include <camera_hal/sensor_info.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "sensor_data.h"
#include "tuning_data_digest.h"
#include "tuning_records.h"

#ifndef TUNING_DATA_DIR
#error "TUNING_DATA_DIR must name the folder of this library's generated tables"
#endif

// Embeds one generated table read-only under a hidden symbol. Multi-megabyte
// tables as C arrays would compile slowly; the assembler copies the file.
#define TUNING_EMBED(sym, file)                      \
  asm(".section .rodata." #sym ",\"a\",%progbits\n" \
      ".balign 16\n"                                 \
      ".global " #sym "\n"                           \
      ".hidden " #sym "\n"                           \
      ".type " #sym ", %object\n" #sym ":\n"         \
      ".incbin \"" TUNING_DATA_DIR "/" file "\"\n"   \
      ".size " #sym ", . - " #sym "\n"               \
      ".previous\n")

// Each expansion emits a hidden read-only symbol whose bytes are the named file from
// TUNING_DATA_DIR, so the file's size alone sets the symbol's size; the declarations that follow
// give these symbols their C++ types.
TUNING_EMBED(tuning_type0, "type0.bin");
TUNING_EMBED(tuning_type2, "type2.bin");
TUNING_EMBED(tuning_type6, "type6.bin");
TUNING_EMBED(tuning_type10, "type10.bin");
TUNING_EMBED(tuning_type7, "type7.bin");
TUNING_EMBED(tuning_ae_part1, "ae_part1.bin");
TUNING_EMBED(tuning_ae_part2, "ae_part2.bin");
TUNING_EMBED(tuning_ae_part3, "ae_part3.bin");
TUNING_EMBED(tuning_ae_part4, "ae_part4.bin");
TUNING_EMBED(tuning_awb, "awb.bin");
TUNING_EMBED(tuning_tables3200, "tables3200.bin");
TUNING_EMBED(tuning_entry_headers, "entry_headers.bin");
TUNING_EMBED(tuning_entry_tables, "entry_tables.bin");
TUNING_EMBED(tuning_entries252, "entries252.bin");
TUNING_EMBED(tuning_part_a, "part_a.bin");
TUNING_EMBED(tuning_triples, "triples.bin");
TUNING_EMBED(tuning_flicker, "flicker.bin");

// Hidden visibility and C linkage match the symbols the embeds create, so these arrays resolve
// inside this library; a bound appears only where the code relies on a fixed size.
#define TUNING_EMBEDDED extern "C" __attribute__((visibility("hidden"))) const
TUNING_EMBEDDED uint8_t tuning_type0[tuning::kType0Bytes];
TUNING_EMBEDDED uint8_t tuning_type2[tuning::kType2Bytes];
TUNING_EMBEDDED uint8_t tuning_type6[tuning::kType6Bytes];
TUNING_EMBEDDED uint8_t tuning_type10[tuning::kType10Bytes];
// impGetDefaultData serves records pointing at offsets 0, t7 and 2 * t7 here, so the file holds
// three tables of the sensor's type-7 table size each.
TUNING_EMBEDDED uint8_t tuning_type7[];  // three tables, or none
TUNING_EMBEDDED uint8_t tuning_ae_part1[];
TUNING_EMBEDDED uint8_t tuning_ae_part2[];
TUNING_EMBEDDED uint8_t tuning_ae_part3[];
TUNING_EMBEDDED uint8_t tuning_ae_part4[];
// getAWBNVRAM returns tuning_awb[S] by reference, so the file must be seven AWB_NVRAM_T records in
// scenario order, used without any conversion.
TUNING_EMBEDDED AWB_NVRAM_T tuning_awb[tuning::kScenarios];
TUNING_EMBEDDED uint8_t tuning_tables3200[];
TUNING_EMBEDDED uint8_t tuning_entry_headers[];
TUNING_EMBEDDED uint8_t tuning_entry_tables[];
TUNING_EMBEDDED uint8_t tuning_entries252[];
TUNING_EMBEDDED uint8_t tuning_part_a[];
TUNING_EMBEDDED uint8_t tuning_triples[];
TUNING_EMBEDDED uint8_t tuning_flicker[];
#undef TUNING_EMBEDDED

namespace tuning {

// Changes with every generated table, so that a compiler cache never hands
// back an object that embeds older tables.
[[maybe_unused]] constexpr unsigned long long kDataDigest = TUNING_DATA_DIGEST;

// Specialised once per library by TUNING_SENSOR_LIBRARY.
template <unsigned ID>
struct SensorTraits;

using AeGetter = const AE_NVRAM_T& (*)();
using AwbGetter = const AWB_NVRAM_T& (*)();

// The two blobs built at load, types 1 and 4.
alignas(16) inline uint8_t g_type1[kType1Bytes];
// Both blobs are written by the load-time constructor and afterwards handed out by address for
// types 1 and 4; as inline variables they have a single definition per program.
alignas(16) inline uint8_t g_type4[kType4Bytes];

// Byte offsets such as k * 8 + t * 4 carry no alignment promise, so both helpers go through memcpy
// and use the host's byte order.
inline void store_i32(uint8_t* dst, int32_t value) { std::memcpy(dst, &value, 4); }

inline int32_t load_i32(const uint8_t* src) {
  int32_t v;
  std::memcpy(&v, src, 4);
  return v;
}

// The four AE parts come from separate files, each holding the seven scenarios back to back;
// scenario 2 reads each part from 2 * its size onward. Nothing here checks that scenario lies in
// 0..6.
inline AE_NVRAM_T assemble_ae(int scenario) {
  AE_NVRAM_T r;
  size_t n = static_cast<size_t>(scenario);
  std::memcpy(r.part1, tuning_ae_part1 + n * sizeof r.part1, sizeof r.part1);
  std::memcpy(r.part2, tuning_ae_part2 + n * sizeof r.part2, sizeof r.part2);
  std::memcpy(r.part3, tuning_ae_part3 + n * sizeof r.part3, sizeof r.part3);
  std::memcpy(r.part4, tuning_ae_part4 + n * sizeof r.part4, sizeof r.part4);
  return r;
}

// Type-4 block: part A, 50 entries of 6,440 bytes, the value 1, 50 entries
// of 252 bytes, part B, six zero bytes.
constexpr size_t kType4EntriesAt = size_t{kPartARows} * kPartAWords * 4;
// With 30 part-A rows of 12 words the entries start at 1,440; 50 entries of 6,440 bytes put the
// single 1 at 323,440, the small entries at 323,444 and part B at 336,044.
constexpr size_t kType4OneAt = kType4EntriesAt + size_t{kEntrySlots} * kEntryBytes;
constexpr size_t kType4SmallAt = kType4OneAt + 4;
constexpr size_t kType4PartBAt = kType4SmallAt + size_t{kEntrySlots} * kSmallEntryBytes;
// Part B is a zero word, 254 words and one 16-bit value, 1,022 bytes, which with six zero bytes
// ends the block at 337,072.
constexpr size_t kPartBBytes = 4 + 254 * 4 + 2;
static_assert(kType4PartBAt == 336044, "type-4 layout");
static_assert(kType4PartBAt + kPartBBytes + 6 == kType4Bytes, "type-4 size");

// Builds the whole type-4 block in g_type4 from the embedded pieces and the sensor description; it
// expects s.entries to be at most kEntrySlots.
inline void build_type4(const SensorData& s) {
  uint8_t* block = g_type4;
  std::memcpy(block, tuning_part_a, kType4EntriesAt);

  const size_t n = static_cast<size_t>(s.entries);
  const size_t headerBytes = size_t{kEntryHeaderWords} * 4;
  uint8_t* entries = block + kType4EntriesAt;
  // Each entry is 32 header bytes, two 3,200-byte tables and 8 zero bytes, 6,440 in all.
  for (size_t k = 0; k < n; ++k) {
    uint8_t* e = entries + k * kEntryBytes;
    std::memcpy(e, tuning_entry_headers + k * headerBytes, headerBytes);
    for (size_t t = 0; t < 2; ++t) {
      // tuning_entry_tables holds two table indices per entry, eight bytes per entry; an index
      // outside 0..s.tables3200-1, such as -1, yields a zeroed table instead of a copy.
      int32_t table = load_i32(tuning_entry_tables + k * 8 + t * 4);
      uint8_t* dst = e + headerBytes + t * kEntryTableBytes;
      if (table >= 0 && table < s.tables3200)
        std::memcpy(dst, tuning_tables3200 + static_cast<size_t>(table) * kEntryTableBytes, kEntryTableBytes);
      else
        std::memset(dst, 0, kEntryTableBytes);
    }
    std::memset(e + headerBytes + 2 * kEntryTableBytes, 0, 8);
  }

  // Zero-initialised so that only the eight header words below are non-zero; every slot past the
  // sensor's entries gets this same entry.
  uint8_t defaultEntry[kEntryBytes] = {};
  const int32_t defaultHeader[kEntryHeaderWords] = {kDefaultEntryId, 0, s.defaultEntryValue2, 0, 0, 90, 0, 0};
  std::memcpy(defaultEntry, defaultHeader, sizeof defaultHeader);
  for (size_t k = n; k < size_t{kEntrySlots}; ++k) std::memcpy(entries + k * kEntryBytes, defaultEntry, kEntryBytes);

  store_i32(block + kType4OneAt, 1);
  uint8_t* small = block + kType4SmallAt;
  // Slots at or past n all copy small record n, so tuning_entries252 needs n + 1 records: with 24
  // entries, slots 24 to 49 repeat record 24.
  for (size_t k = 0; k < size_t{kEntrySlots}; ++k)
    std::memcpy(small + k * kSmallEntryBytes, tuning_entries252 + (k < n ? k : n) * kSmallEntryBytes, kSmallEntryBytes);

  uint8_t* partB = block + kType4PartBAt;
  store_i32(partB, 0);
  for (size_t i = 0; i < 254; ++i) store_i32(partB + 4 + i * 4, 100);
  // The last field of part B is 16-bit, so it is written as two bytes rather than through
  // store_i32.
  const uint16_t last = 100;
  std::memcpy(partB + 4 + 254 * 4, &last, 2);
  std::memset(partB + kPartBBytes, 0, 6);
}

// Type-1 image: {1, identifier}, AE x 7, AWB x 7, 34 constants, 1,601
// triples, 680 zero bytes.
constexpr size_t kType1AeAt = 8;
// With 1,468-byte AE and 9,456-byte AWB records the AWB block starts at 10,284 and the constants
// at 76,476; the asserts below fail if either record size changes.
constexpr size_t kType1AwbAt = kType1AeAt + size_t{kScenarios} * sizeof(AE_NVRAM_T);
constexpr size_t kType1ConstantsAt = kType1AwbAt + size_t{kScenarios} * sizeof(AWB_NVRAM_T);
constexpr size_t kType1TriplesAt = kType1ConstantsAt + size_t{kConstants} * 4;
constexpr size_t kType1ZeroAt = kType1TriplesAt + size_t{kTriples} * 12;
static_assert(kType1ConstantsAt == 76476 && kType1TriplesAt == 76612 && kType1ZeroAt == 95824, "type-1 layout");
static_assert(kType1ZeroAt + 680 == kType1Bytes, "type-1 size");

// Fills g_type1 as laid out above; s.sensorTriples must not exceed kTriples, and tuning_triples
// must hold that many 12-byte triples.
inline void build_type1(const SensorData& s, uint32_t id, const AeGetter (&ae)[kScenarios],
                        const AwbGetter (&awb)[kScenarios]) {
  uint8_t* image = g_type1;
  // The image opens with the word 1 and the sensor ID given to TUNING_SENSOR_LIBRARY.
  store_i32(image, 1);
  store_i32(image + 4, static_cast<int32_t>(id));
  // The getters build their records on this first call.
  for (size_t n = 0; n < size_t{kScenarios}; ++n)
    std::memcpy(image + kType1AeAt + n * sizeof(AE_NVRAM_T), &ae[n](), sizeof(AE_NVRAM_T));
  for (size_t n = 0; n < size_t{kScenarios}; ++n)
    std::memcpy(image + kType1AwbAt + n * sizeof(AWB_NVRAM_T), &awb[n](), sizeof(AWB_NVRAM_T));
  for (size_t i = 0; i < size_t{kConstants}; ++i) store_i32(image + kType1ConstantsAt + i * 4, s.constants[i]);
  // The sensor's own triples come first; with 5 of them, slots 5 to 1,600 each get three words of
  // kNeutralGain, 512.
  const size_t sensorTriples = static_cast<size_t>(s.sensorTriples);
  std::memcpy(image + kType1TriplesAt, tuning_triples, sensorTriples * 12);
  for (size_t t = sensorTriples; t < size_t{kTriples}; ++t)
    for (size_t j = 0; j < 3; ++j) store_i32(image + kType1TriplesAt + t * 12 + j * 4, kNeutralGain);
  std::memset(image + kType1ZeroAt, 0, kType1Bytes - kType1ZeroAt);
}

}  // namespace tuning

namespace NSFeature {

// Fixes type and ID at compile time; RAWSensorInfo leaves drvName and drvMacroName null, so both
// name getters return null for it.
template <SensorInfoBase::EType Type, unsigned ID>
class SensorInfo : public SensorInfoBase {
 public:
  EType GetType() const override { return Type; }
  unsigned GetID() const override { return ID; }
  const char* getDrvName() const override { return drvName; }
  const char* getDrvMacroName() const override { return drvMacroName; }

 protected:
  const char* drvName = nullptr;
  const char* drvMacroName = nullptr;
};

// The static members are what getDefaultDataFunc and getFlickerParaFunc hand out as plain function
// pointers; they forward to one shared instance's virtual imp methods.
template <unsigned ID>
class RAWSensorInfo : public SensorInfo<SensorInfoBase::EType_RAW, ID> {
 public:
  static RAWSensorInfo* getInstance();
  static int getDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dst, unsigned size);
  static int getFlickerPara(int mode, int binRatio, void* out);

  int impGetDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dst, unsigned size) const override;
  int impGetFlickerPara(int mode, int binRatio, void* out) const override;
};

// Raw sensors only: the YUV side exists as the factories' null variants.
template <unsigned ID>
struct YUVSensorInfo {
  // Both report -1 on every call; the factories return them for any kind other than 0.
  static int getDefaultData(CAMERA_DATA_TYPE_ENUM, void*, unsigned) { return -1; }
  static int getNullFlickerPara(int, int, void*) { return -1; }
};

// The static initialisers run once, on the first call, and C++ makes that first run thread-safe;
// every later call returns the same object.
template <unsigned ID>
RAWSensorInfo<ID>* RAWSensorInfo<ID>::getInstance() {
  // Built in place so that no exit-time destructor is registered: the HAL may
  // still hold the object while the process winds down.
  alignas(RAWSensorInfo) static unsigned char storage[sizeof(RAWSensorInfo)];
  static RAWSensorInfo* const instance = new (storage) RAWSensorInfo();
  return instance;
}

template <unsigned ID>
int RAWSensorInfo<ID>::getDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dst, unsigned size) {
  const SensorInfoBase* self = getInstance();
  // Calls through the base pointer, so the call dispatches to the override for this ID.
  return self->impGetDefaultData(type, dst, size);
}

template <unsigned ID>
int RAWSensorInfo<ID>::getFlickerPara(int mode, int binRatio, void* out) {
  const SensorInfoBase* self = getInstance();
  return self->impGetFlickerPara(mode, binRatio, out);
}

template <unsigned ID>
int RAWSensorInfo<ID>::impGetDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dst, unsigned size) const {
  using namespace tuning;
  // s is the DATA given to TUNING_SENSOR_LIBRARY for this ID, so t7 and the type-7 values are
  // compile-time constants of the sensor.
  constexpr const SensorData& s = SensorTraits<ID>::kData;
  constexpr uint32_t t7 = s.type7TableBytes;
  // Built on the first call; each record points at its own table inside tuning_type7 and stores
  // one less than the table size.
  static const TuningTableRecord kType7[kType7Records] = {
      {t7 - 1, 0, s.type7ValueA, s.type7ValueB, tuning_type7},
      {t7 - 1, 0, s.type7ValueA, s.type7ValueB, tuning_type7 + t7},
      {t7 - 1, 0, s.type7ValueA, s.type7ValueB, tuning_type7 + 2 * t7},
  };

  // minimum is the least destination size accepted for the type; bytes is how much is copied,
  // equal to minimum wherever a blob is copied.
  struct Served {
    uint32_t minimum;
    const void* blob;  // null: nothing is copied
    size_t bytes;
  };
  Served served;
  switch (static_cast<int>(type)) {
    case 0: served = {kType0Bytes, tuning_type0, kType0Bytes}; break;
    case 1: served = {kType1Bytes, g_type1, kType1Bytes}; break;
    case 2: served = {kType2Bytes, tuning_type2, kType2Bytes}; break;
    // Types 3, 5, 8 and 9 copy nothing: 3 and 9 still demand a destination of their minimum size,
    // while 5 and 8 accept any non-null one.
    case 3: served = {kType3MinBytes, nullptr, 0}; break;
    case 4: served = {kType4Bytes, g_type4, kType4Bytes}; break;
    case 5: served = {0, nullptr, 0}; break;
    case 6: served = {kType6Bytes, tuning_type6, kType6Bytes}; break;
    case 7:
      // 60 bytes on the 32-bit target; 64-bit hosts keep the natural 72-byte layout.
      if (t7 != 0)
        served = {static_cast<uint32_t>(sizeof kType7), kType7, sizeof kType7};
      else
        served = {0, nullptr, 0};
      break;
    case 8: served = {0, nullptr, 0}; break;
    case 9: served = {kType9MinBytes, nullptr, 0}; break;
    case 10: served = {kType10Bytes, tuning_type10, kType10Bytes}; break;
    // Unknown types report 1 before dst is looked at.
    default: return 1;
  }
  // Returns 1 for a null destination or one below the minimum, leaving it untouched; type 3 with
  // size 100 fails, while with 225,288 it succeeds and dst stays unchanged.
  if (!dst || size < served.minimum) return 1;
  if (served.blob) std::memcpy(dst, served.blob, served.bytes);
  return 0;
}

template <unsigned ID>
int RAWSensorInfo<ID>::impGetFlickerPara(int mode, int binRatio, void* out) const {
  // The log tag is the driver name, and the first message is written before any check, even for a
  // null out.
  const char* tag = tuning::SensorTraits<ID>::kDriverName;
  __android_log_print(ANDROID_LOG_DEBUG, tag, "impGetFlickerPara(): mode(%d), binRatio(%d).", mode, binRatio);
  if (!out) return -1;
  // Accepts modes 0 to 9 and binning ratios 1 and 2, the 20 rows of kFlickerRows; a null out fails
  // without the second message.
  if (mode < 0 || mode > 9 || (binRatio != 1 && binRatio != 2)) {
    __android_log_print(ANDROID_LOG_DEBUG, tag, "impGetFlickerPara(): failed to find prameters.");
    return -1;
  }
  // Rows run mode by mode, ratio 1 before ratio 2: mode 3 with ratio 2 is row 7, the 140 bytes
  // from offset 980.
  size_t row = static_cast<size_t>(mode * 2 + binRatio - 1);
  std::memcpy(out, tuning_flicker + row * sizeof(FlickerParams), sizeof(FlickerParams));
  return 0;
}

}  // namespace NSFeature

// Everything one library exports, for sensor ID with driver name DRIVER (also
// its log tag and the suffix of its getters) and data description DATA.
#define TUNING_SENSOR_LIBRARY(ID, DRIVER, DATA)                            \
  namespace tuning {                                                       \
  template <>                                                              \
  struct SensorTraits<ID> {                                                \
    static constexpr const SensorData& kData = DATA;                       \
    static constexpr const char* kDriverName = #DRIVER;                    \
  };                                                                       \
  }  /* namespace tuning */                                                \
                                                                           \
  template <CAM_SCENARIO_T S>                                              \
  const AE_NVRAM_T& getAENVRAM_##DRIVER() {                                \
    static const AE_NVRAM_T record = tuning::assemble_ae(S);               \
    return record;                                                         \
  }                                                                        \
  template <CAM_SCENARIO_T S>                                              \
  const AWB_NVRAM_T& getAWBNVRAM_##DRIVER() {                              \
    return tuning_awb[S];                                                  \
  }                                                                        \
  template const AE_NVRAM_T& getAENVRAM_##DRIVER<CAM_SCENARIO_0>();        \
  template const AE_NVRAM_T& getAENVRAM_##DRIVER<CAM_SCENARIO_1>();        \
  template const AE_NVRAM_T& getAENVRAM_##DRIVER<CAM_SCENARIO_2>();        \
  template const AE_NVRAM_T& getAENVRAM_##DRIVER<CAM_SCENARIO_3>();        \
  template const AE_NVRAM_T& getAENVRAM_##DRIVER<CAM_SCENARIO_4>();        \
  template const AE_NVRAM_T& getAENVRAM_##DRIVER<CAM_SCENARIO_5>();        \
  template const AE_NVRAM_T& getAENVRAM_##DRIVER<CAM_SCENARIO_6>();        \
  template const AWB_NVRAM_T& getAWBNVRAM_##DRIVER<CAM_SCENARIO_0>();      \
  template const AWB_NVRAM_T& getAWBNVRAM_##DRIVER<CAM_SCENARIO_1>();      \
  template const AWB_NVRAM_T& getAWBNVRAM_##DRIVER<CAM_SCENARIO_2>();      \
  template const AWB_NVRAM_T& getAWBNVRAM_##DRIVER<CAM_SCENARIO_3>();      \
  template const AWB_NVRAM_T& getAWBNVRAM_##DRIVER<CAM_SCENARIO_4>();      \
  template const AWB_NVRAM_T& getAWBNVRAM_##DRIVER<CAM_SCENARIO_5>();      \
  template const AWB_NVRAM_T& getAWBNVRAM_##DRIVER<CAM_SCENARIO_6>();      \
  template class NSFeature::RAWSensorInfo<ID>;                             \
                                                                           \
  extern "C" PFN_GET_DEFAULT_DATA getDefaultDataFunc(int kind) {           \
    if (kind == 0) return &NSFeature::RAWSensorInfo<ID>::getDefaultData;   \
    return &NSFeature::YUVSensorInfo<ID>::getDefaultData;                  \
  }                                                                        \
  extern "C" PFN_GET_FLICKER_PARA getFlickerParaFunc(int kind) {           \
    if (kind == 0) return &NSFeature::RAWSensorInfo<ID>::getFlickerPara;   \
    return &NSFeature::YUVSensorInfo<ID>::getNullFlickerPara;              \
  }                                                                        \
                                                                           \
  /* The blobs are complete before the loader hands out any symbol. */     \
  __attribute__((constructor)) static void tuning_build_at_load() {        \
    static const tuning::AeGetter ae[tuning::kScenarios] = {               \
        &getAENVRAM_##DRIVER<CAM_SCENARIO_0>,                              \
        &getAENVRAM_##DRIVER<CAM_SCENARIO_1>,                              \
        &getAENVRAM_##DRIVER<CAM_SCENARIO_2>,                              \
        &getAENVRAM_##DRIVER<CAM_SCENARIO_3>,                              \
        &getAENVRAM_##DRIVER<CAM_SCENARIO_4>,                              \
        &getAENVRAM_##DRIVER<CAM_SCENARIO_5>,                              \
        &getAENVRAM_##DRIVER<CAM_SCENARIO_6>,                              \
    };                                                                     \
    static const tuning::AwbGetter awb[tuning::kScenarios] = {             \
        &getAWBNVRAM_##DRIVER<CAM_SCENARIO_0>,                             \
        &getAWBNVRAM_##DRIVER<CAM_SCENARIO_1>,                             \
        &getAWBNVRAM_##DRIVER<CAM_SCENARIO_2>,                             \
        &getAWBNVRAM_##DRIVER<CAM_SCENARIO_3>,                             \
        &getAWBNVRAM_##DRIVER<CAM_SCENARIO_4>,                             \
        &getAWBNVRAM_##DRIVER<CAM_SCENARIO_5>,                             \
        &getAWBNVRAM_##DRIVER<CAM_SCENARIO_6>,                             \
    };                                                                     \
    tuning::build_type4(DATA);                                             \
    tuning::build_type1(DATA, ID, ae, awb);                                \
  }
