// Default-data service and the sensor-information object, driven as the HAL
// drives them.
#include <atomic>
#include <thread>

#include "fake_hal.h"
#include "log_capture.h"

namespace {

using fakehal::Library;
using fakehal::LibraryInfo;

// Fill byte for destinations; any byte that no longer equals it after a call was written.
constexpr uint8_t kCanary = 0xa5;

class TuningDefaultData : public testing::TestWithParam<LibraryInfo> {};

bool is_gc(const LibraryInfo& info) { return std::string(info.key) == "gc2375h"; }

// Minimum destination size per type on this build's ABI.
uint32_t minimum_size(const LibraryInfo& info, int type) {
  // Indexed by type. Types 5 and 8 need 0 bytes, so every size passes for them, and type 7 is
  // computed separately below.
  static const uint32_t kMinimum[11] = {1039536, 96504, 1050652, 225288, 337072, 0,
                                        70520,   0,     0,       42928,  42928};
  // Type 7 fills three TuningTableRecord, except on gc2375h, which serves nothing for it and needs
  // 0 bytes.
  if (type == 7) return is_gc(info) ? 0 : static_cast<uint32_t>(3 * sizeof(TuningTableRecord));
  return kMinimum[type];
}

TEST_P(TuningDefaultData, ResultAndDestinationForEveryTypeSizeAndPointer) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  PFN_GET_DEFAULT_DATA fn = lib.defaultDataFunc(0);
  ASSERT_NE(fn, nullptr);
  testsupport::LogCapture cap;  // the default-data service never logs, not even on failure
  // Types -1 and 11 lie outside the served range 0..10 and must fail at every size.
  for (int type = -1; type <= 11; ++type) {
    bool served = type >= 0 && type <= 10;
    // Unserved types are probed with an arbitrary 64 bytes.
    uint32_t min = served ? minimum_size(GetParam(), type) : 64;
    // Blob bytes the type writes: the tables and the built blobs, nothing for the rest.
    std::vector<uint8_t> blob;
    if (served) {
      // The probe is min+64 canary bytes. Trimming trailing canary bytes finds how far the call
      // wrote.
      std::vector<uint8_t> probe(min + 64u, kCanary);
      ASSERT_EQ(fn(static_cast<CAMERA_DATA_TYPE_ENUM>(type), probe.data(), min), 0) << "type " << type;
      size_t written = probe.size();
      while (written > 0 && probe[written - 1] == kCanary) --written;
      // For types that copy a blob, the first min bytes become the reference. Every other served
      // type must leave the whole probe untouched.
      if (type == 0 || type == 1 || type == 2 || type == 4 || type == 6 || type == 10 || (type == 7 && min > 0))
        blob.assign(probe.begin(), probe.begin() + min);
      else
        EXPECT_EQ(written, 0u) << "type " << type << " must copy nothing";
    }
    // Sizes one below, at and one above the minimum; the size below is skipped when min is 0.
    for (long delta : {-1L, 0L, 1L}) {
      if (static_cast<long>(min) + delta < 0) continue;
      unsigned size = static_cast<unsigned>(static_cast<long>(min) + delta);
      for (bool null_dst : {false, true}) {
        SCOPED_TRACE("type " + std::to_string(type) + " size " + std::to_string(size) + (null_dst ? " null" : ""));
        std::vector<uint8_t> dst(size + 64u, kCanary);
        // Success (0) needs a served type, a non-null destination and a size of at least min, and
        // anything else returns 1. For example, type 1 at size 96503 returns 1 and leaves the
        // buffer untouched.
        int expected = (served && !null_dst && delta >= 0) ? 0 : 1;
        EXPECT_EQ(fn(static_cast<CAMERA_DATA_TYPE_ENUM>(type), null_dst ? nullptr : dst.data(), size), expected);
        size_t blob_bytes = expected == 0 ? blob.size() : 0;
        if (blob_bytes) {
          EXPECT_EQ(fakehal::first_difference(dst.data(), blob.data(), blob_bytes), -1);
        }
        // Bytes past the blob, and every byte on failure, must keep the canary, even when the
        // given size exceeds the blob.
        for (size_t i = blob_bytes; i < dst.size(); ++i)
          if (dst[i] != kCanary) {
            ADD_FAILURE() << "byte " << i << " written beyond the blob or on failure";
            break;
          }
      }
    }
  }
  // The capture must stay empty across every call above.
  EXPECT_TRUE(cap.entries().empty()) << cap.dump();
}

TEST_P(TuningDefaultData, ConstantTablesAreTheGeneratedTables) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  const tuning::SensorData& s = lib.data();
  // Types 0, 2, 6 and 10 are constant tables that must equal the generator's output.
  struct Case {
    int type;
    tuning_gen::Bytes expected;
  } cases[] = {
      {0, tuning_gen::make_type0(s)},
      {2, tuning_gen::make_type2(s)},
      {6, tuning_gen::make_type6(s)},
      {10, tuning_gen::make_type10(s)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> got = lib.fetch(c.type, c.expected.size());
    ASSERT_EQ(got.size(), c.expected.size()) << "type " << c.type;
    EXPECT_EQ(fakehal::first_difference(got.data(), c.expected.data(), got.size()), -1) << "type " << c.type;
  }
  // Tables of different types and sensors differ, so a swap would show.
  EXPECT_NE(cases[0].expected, tuning_gen::make_type0(*tuning_gen::find_sensor(std::string(GetParam().key) == "hi846" ? "imx499" : "hi846")));
}

TEST_P(TuningDefaultData, Type7RecordsPointAtTheirTables) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  const tuning::SensorData& s = lib.data();
  // On gc2375h, type 7 with size 0 succeeds and writes nothing.
  if (is_gc(GetParam())) {
    std::vector<uint8_t> dst(16, kCanary);
    EXPECT_EQ(lib.defaultDataFunc(0)(CAMERA_DATA_TYPE_7, dst.data(), 0), 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(16, kCanary));
    return;
  }
  bool imx = std::string(GetParam().key) == "imx499";
  // Byte length of each of the three tables.
  const uint32_t bytes = imx ? 9408 : 7680;
  std::vector<uint8_t> raw = lib.fetch(7, 3 * sizeof(TuningTableRecord));
  ASSERT_EQ(raw.size(), 3 * sizeof(TuningTableRecord));
  TuningTableRecord rec[3];
  std::memcpy(rec, raw.data(), sizeof rec);
  tuning_gen::Bytes tables = tuning_gen::make_type7_tables(s);
  ASSERT_EQ(tables.size(), 3u * bytes);
  for (int r = 0; r < 3; ++r) {
    // lengthMinusOne holds the table size minus one, e.g. 7680 gives 7679.
    EXPECT_EQ(rec[r].lengthMinusOne, bytes - 1);
    EXPECT_EQ(rec[r].reserved, 0u);
    EXPECT_EQ(rec[r].valueA, imx ? 527u : 519u);
    EXPECT_EQ(rec[r].valueB, imx ? 783u : 575u);
    ASSERT_NE(rec[r].table, nullptr);
    // Each record points at bytes that equal generator table r.
    EXPECT_EQ(fakehal::first_difference(rec[r].table, tables.data() + r * bytes, bytes), -1) << "table " << r;
  }
  // Tables 0 and 1 have equal contents but separate storage, and table 2 differs from table 1.
  EXPECT_EQ(std::memcmp(rec[0].table, rec[1].table, bytes), 0);
  EXPECT_NE(std::memcmp(rec[1].table, rec[2].table, bytes), 0);
  EXPECT_NE(rec[0].table, rec[1].table);
  // s5k3p9sp04 and hi846 carry the same three tables.
  if (!imx) {
    EXPECT_EQ(tables, tuning_gen::make_type7_tables(*tuning_gen::find_sensor("s5k3p9sp04")));
  }
}

TEST_P(TuningDefaultData, FactoriesHandOutNullVariantsForOtherKinds) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  ASSERT_NE(lib.defaultDataFunc(0), nullptr);
  ASSERT_NE(lib.flickerParaFunc(0), nullptr);
  // Every kind other than 0, including negative and large ones, gets its own variant. Each variant
  // returns -1 and writes nothing.
  for (int kind : {1, -1, 2, 1000}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    PFN_GET_DEFAULT_DATA data = lib.defaultDataFunc(kind);
    PFN_GET_FLICKER_PARA flicker = lib.flickerParaFunc(kind);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(flicker, nullptr);
    EXPECT_NE(data, lib.defaultDataFunc(0));
    EXPECT_NE(flicker, lib.flickerParaFunc(0));
    std::vector<uint8_t> dst(tuning::kType0Bytes + 16, kCanary);
    EXPECT_EQ(data(CAMERA_DATA_TYPE_0, dst.data(), static_cast<unsigned>(dst.size())), -1);
    EXPECT_EQ(data(CAMERA_DATA_TYPE_NUM, nullptr, 0), -1);
    EXPECT_EQ(flicker(0, 1, dst.data()), -1);
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), kCanary));
  }
}

// The HAL calls the sensor-information object by vtable slot. Build an object
// the way the library lays it out (vtable pointer, driver name, macro name)
// and call every slot through the HAL's declaration.
__attribute__((no_sanitize("vptr"))) void check_slots(const Library& lib) {
  // Vtable of NSFeature::RAWSensorInfo<id>. Under the Itanium ABI it starts with offset-to-top and
  // the type-information pointer, and vtable+2 is the address point.
  auto vtable = static_cast<void* const*>(lib.symbol("_ZTVN9NSFeature13RAWSensorInfoILj" +
                                                     std::to_string(lib.info().id) + "EEE"));
  ASSERT_NE(vtable, nullptr);
  EXPECT_EQ(vtable[0], nullptr);  // offset to top
  EXPECT_EQ(vtable[1], nullptr);  // no run-time type information
  static const char kName[] = "name";
  static const char kMacro[] = "macro";
  // The object's first field is the vptr at the address point, followed by the two name pointers,
  // in the library's layout.
  const void* fields[3] = {vtable + 2, kName, kMacro};
  auto make = [&] {
    // The storage comes from the global operator new, so the deleting destructor's global operator
    // delete can free it.
    void* storage = ::operator new(sizeof fields);
    std::memcpy(storage, fields, sizeof fields);
    return static_cast<NSFeature::SensorInfoBase*>(storage);
  };
  NSFeature::SensorInfoBase* info = make();

  // These calls go through the HAL's class declaration and dispatch into the library's vtable.
  EXPECT_EQ(info->GetType(), NSFeature::SensorInfoBase::EType_RAW);
  NSFeature::FeatureInfoProvider provider;
  EXPECT_FALSE(info->GetFeatureProvider(provider));
  EXPECT_EQ(info->GetID(), lib.info().id);
  EXPECT_EQ(info->getDrvName(), kName);
  EXPECT_EQ(info->getDrvMacroName(), kMacro);
  std::vector<uint8_t> table(tuning::kType10Bytes);
  // The member follows the same rules as the free function: the exact size succeeds, one byte
  // short returns 1.
  EXPECT_EQ(info->impGetDefaultData(CAMERA_DATA_TYPE_10, table.data(), tuning::kType10Bytes), 0);
  EXPECT_EQ(table, tuning_gen::make_type10(lib.data()));
  EXPECT_EQ(info->impGetDefaultData(CAMERA_DATA_TYPE_10, table.data(), tuning::kType10Bytes - 1), 1);
  FlickerParams params;
  // The arguments (9, 2) are accepted, while a first argument of 10 returns -1.
  EXPECT_EQ(info->impGetFlickerPara(9, 2, &params), 0);
  EXPECT_EQ(params.levels[params.index120], 120u);
  EXPECT_EQ(info->impGetFlickerPara(10, 1, &params), -1);

  // The same slots by position, in the order the HAL relies on, so that a
  // reordered declaration shows: 3 GetType, 4 GetFeatureProvider, 5 GetID,
  // 6 getDrvName, 7 getDrvMacroName, 8 and 9 the two exported members.
  void* const* slot = vtable + 2;
  const std::string cls = "_ZNK9NSFeature13RAWSensorInfoILj" + std::to_string(lib.info().id) + "EE";
  // Positions 7 and 8 from the address point must be the two exported member functions.
  EXPECT_EQ(slot[7], lib.symbol(cls + "17impGetDefaultDataE21CAMERA_DATA_TYPE_ENUMPvj"));
  EXPECT_EQ(slot[8], lib.symbol(cls + "17impGetFlickerParaEiiPv"));
  // Slot 2 is GetType, which returns 0 here, the same value compared to EType_RAW above.
  EXPECT_EQ(reinterpret_cast<int (*)(const void*)>(slot[2])(info), 0);
  EXPECT_FALSE(
      reinterpret_cast<bool (*)(const void*, NSFeature::FeatureInfoProvider&)>(slot[3])(info, provider));
  EXPECT_EQ(reinterpret_cast<unsigned (*)(const void*)>(slot[4])(info), lib.info().id);
  EXPECT_EQ(reinterpret_cast<const char* (*)(const void*)>(slot[5])(info), kName);
  EXPECT_EQ(reinterpret_cast<const char* (*)(const void*)>(slot[6])(info), kMacro);

  // The complete destructor does not free, so the storage is released separately.
  info->~SensorInfoBase();  // slot 1: destroys without freeing
  ::operator delete(info);

  // This time the deleting destructor both destroys and frees a second object.
  delete make();  // slot 2: destroys, then frees through the global operator delete
}

TEST_P(TuningDefaultData, VirtualSlotsInHalOrder) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  check_slots(lib);
}

TEST_P(TuningDefaultData, ConcurrentFirstCallsAgree) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  PFN_GET_DEFAULT_DATA data = lib.defaultDataFunc(0);
  PFN_GET_FLICKER_PARA flicker = lib.flickerParaFunc(0);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(flicker, nullptr);
  // Eight threads spin on go, so their first calls into the library overlap.
  std::vector<std::vector<uint8_t>> images(8, std::vector<uint8_t>(tuning::kType1Bytes));
  std::vector<FlickerParams> params(8);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      if (data(CAMERA_DATA_TYPE_1, images[t].data(), tuning::kType1Bytes) != 0) ++failures;
      // The first argument cycles through 0..9 and the second alternates between 1 and 2.
      if (flicker(t % 10, 1 + t % 2, &params[t]) != 0) ++failures;
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread must receive an identical type-1 image.
  for (int t = 1; t < 8; ++t) EXPECT_EQ(images[t], images[0]);
  tuning_gen::Bytes rows = tuning_gen::make_flicker(lib.data());
  for (int t = 0; t < 8; ++t) {
    // Row = first argument * 2 + (second - 1); e.g. t=3 calls flicker(3, 2) and reads row 7.
    size_t row = static_cast<size_t>((t % 10) * 2 + t % 2);
    EXPECT_EQ(std::memcmp(&params[t], rows.data() + row * sizeof(FlickerParams), sizeof(FlickerParams)), 0)
        << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Sensors, TuningDefaultData, testing::ValuesIn(fakehal::libraries()), fakehal::PrintLibrary);

}  // namespace
