// The two blobs built at load (3A default image and entry block) and the
// scenario getters behind them.
#include <algorithm>
#include <memory>
#include <set>

#include "fake_hal.h"
#include "log_capture.h"

namespace {

using fakehal::Library;
using fakehal::LibraryInfo;
using tuning_gen::read_i32;

// Runs once per library from fakehal::libraries().
class TuningBuiltBlobs : public testing::TestWithParam<LibraryInfo> {};

// Converting the key to std::string makes == compare contents, not pointers.
std::string key_of(const LibraryInfo& info) { return info.key; }

// The type-1 image the library must serve, assembled here from the layout.
std::vector<uint8_t> expected_type1(const LibraryInfo& info, const tuning::SensorData& s) {
  // Layout, traced: the first word is 1 and the second is the id. Seven 1468-byte AE slots start
  // at 8 and end at 8+7*1468=10284, where seven 9456-byte AWB slots begin. Those end at 76476,
  // where 34 constants start. The constants end at 76612, where the triples begin, and the triples
  // run to 76612+1601*12=95824. The last 680 bytes stay zero.
  std::vector<uint8_t> out(96504, 0);
  auto put = [&](size_t at, int32_t v) { std::memcpy(&out[at], &v, 4); };
  put(0, 1);
  put(4, static_cast<int32_t>(info.id));
  // Each AE part is generated for all seven scenarios back to back, n bytes apiece, and each
  // scenario's copy goes to the same offset kAt within that scenario's slot.
  for (int part = 1; part <= 4; ++part) {
    static const size_t kAt[4] = {0, 140, 224, 1344};
    size_t n = tuning_gen::kAePartBytes[part - 1];
    tuning_gen::Bytes bytes = tuning_gen::make_ae_part(s, part);
    for (size_t sc = 0; sc < 7; ++sc) std::memcpy(&out[8 + sc * 1468 + kAt[part - 1]], &bytes[sc * n], n);
  }
  tuning_gen::Bytes awb = tuning_gen::make_awb(s);
  std::memcpy(&out[10284], awb.data(), 7 * 9456);
  for (size_t i = 0; i < 34; ++i) put(76476 + 4 * i, s.constants[i]);
  tuning_gen::Bytes triples = tuning_gen::make_triples(s);
  std::memcpy(&out[76612], triples.data(), triples.size());
  // Every word after the sensor's own triples, up to the end of the 1601 triples, is 512, the
  // value the constants test treats as neutral.
  for (size_t at = 76612 + triples.size(); at < 95824; at += 4) put(at, 512);
  return out;
}

// The type-4 block, likewise.
std::vector<uint8_t> expected_type4(const tuning::SensorData& s, int32_t default_value2) {
  // Layout: part A is 1440 bytes (30 rows of 12 words). Then come 50 entries of 6440 bytes, ending
  // at 323440. Each entry is a 32-byte header, two 3200-byte tables and 8 zero bytes. Next are a
  // word 1, 50 small records of 252 bytes from 323444 to 336044, a zero word, 254 words of 100 up
  // to 337064, a 16-bit 100, and zeros to 337072.
  std::vector<uint8_t> out(337072, 0);
  auto put = [&](size_t at, int32_t v) { std::memcpy(&out[at], &v, 4); };
  tuning_gen::Bytes partA = tuning_gen::make_part_a(s);
  std::memcpy(&out[0], partA.data(), 1440);
  tuning_gen::Bytes headers = tuning_gen::make_entry_headers(s);
  tuning_gen::Bytes map = tuning_gen::make_entry_tables(s);
  tuning_gen::Bytes tables = tuning_gen::make_tables3200(s);
  tuning_gen::Bytes small = tuning_gen::make_entries252(s);
  size_t n = static_cast<size_t>(s.entries);
  for (size_t k = 0; k < 50; ++k) {
    size_t at = 1440 + k * 6440;
    if (k < n) {
      std::memcpy(&out[at], &headers[k * 32], 32);
      // The map holds two int32 table indices per entry (8 bytes each), and entry k copies the two
      // 3200-byte tables they select.
      std::memcpy(&out[at + 32], &tables[static_cast<size_t>(read_i32(map, k * 8)) * 3200], 3200);
      std::memcpy(&out[at + 3232], &tables[static_cast<size_t>(read_i32(map, k * 8 + 4)) * 3200], 3200);
    } else {
      // Entries past the sensor's count get this default header, and their tables stay zero.
      const int32_t header[8] = {57, 0, default_value2, 0, 0, 90, 0, 0};
      std::memcpy(&out[at], header, 32);
    }
    // Entries past n reuse small record n, so the generator output must hold at least n+1 records.
    std::memcpy(&out[323444 + k * 252], &small[std::min(k, n) * 252], 252);
  }
  put(323440, 1);
  put(336044, 0);
  for (size_t i = 0; i < 254; ++i) put(336048 + 4 * i, 100);
  const uint16_t last = 100;
  std::memcpy(&out[337064], &last, 2);
  return out;
}

// Checks the type-1 image against the layout, then checks it against the exported scenario
// getters.
TEST_P(TuningBuiltBlobs, Type1ImageIsHeaderGettersConstantsAndTriples) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  // Served straight after dlopen: the load-time initialiser has run.
  std::vector<uint8_t> image = lib.fetch(1, 96504);
  // A short vector here means fetch failed and cleared it.
  ASSERT_EQ(image.size(), 96504u);
  std::vector<uint8_t> expected = expected_type1(GetParam(), lib.data());
  EXPECT_EQ(fakehal::first_difference(image.data(), expected.data(), image.size()), -1);

  // The slots equal what the exported getters return, byte for byte.
  for (int n = 0; n < 7; ++n) {
    const AE_NVRAM_T* ae = lib.ae(n);
    const AWB_NVRAM_T* awb = lib.awb(n);
    ASSERT_TRUE(ae && awb);
    // Each getter's object must match its slot in the image byte for byte.
    EXPECT_EQ(std::memcmp(&image[8 + n * 1468u], ae, 1468), 0) << "AE scenario " << n;
    EXPECT_EQ(std::memcmp(&image[10284 + n * 9456u], awb, 9456), 0) << "AWB scenario " << n;
    // Repeated calls return the same address, so each scenario getter hands out one stored object.
    EXPECT_EQ(lib.ae(n), ae);
    EXPECT_EQ(lib.awb(n), awb);
    if (n > 0) {
      // Every AE scenario from 1 to 6 differs from scenario 0.
      EXPECT_NE(std::memcmp(lib.ae(0), ae, 1468), 0);
    }
  }
  // AWB tables are all equal only in s5k3p9sp04.
  bool awb_equal = std::memcmp(lib.awb(0), lib.awb(3), 9456) == 0;
  // For s5k3p9sp04, AWB scenarios 0 and 3 are equal; for every other sensor they differ.
  EXPECT_EQ(awb_equal, key_of(GetParam()) == "s5k3p9sp04");
}

TEST_P(TuningBuiltBlobs, Type1ConstantsAndTriplesAsStated) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  std::vector<uint8_t> image = lib.fetch(1, 96504);
  ASSERT_EQ(image.size(), 96504u);
  // The 34 expected constants, in order; failure messages number them from 1.
  std::vector<int32_t> constants = {9,   95,  2,   5,   10,  15,  250, 250, 250, 250, 10, 20, 40, 50, 100, 100, 100,
                                    100, 0,   100, 100, 100, 100, 100, 100, 5,   9,   11, 13, 15, 1,  3,   5,   7};
  bool gc = key_of(GetParam()) == "gc2375h";
  // gc2375h replaces constants 3 to 6 and 13 to 17, that is, indices 2..5 and 12..16.
  if (gc) {
    const int32_t at3[4] = {18, 24, 30, 35};
    const int32_t at13[5] = {50, 70, 400, 300, 200};
    std::copy(at3, at3 + 4, constants.begin() + 2);
    std::copy(at13, at13 + 5, constants.begin() + 12);
  }
  for (size_t i = 0; i < 34; ++i) EXPECT_EQ(read_i32(image, 76476 + 4 * i), constants[i]) << "constant " << i + 1;

  int sensor_triples = key_of(GetParam()) == "s5k3p9sp04" ? 31 : 27;
  // The middle word of each of the 1601 triples is 512, and past the sensor's count all three
  // words are 512. The ASSERT stops the test at the first bad triple.
  for (int t = 0; t < 1601; ++t) {
    size_t at = 76612 + 12 * static_cast<size_t>(t);
    int32_t a = read_i32(image, at), b = read_i32(image, at + 4), c = read_i32(image, at + 8);
    EXPECT_EQ(b, 512) << "triple " << t;
    if (t >= sensor_triples) {
      ASSERT_TRUE(a == 512 && c == 512) << "triple " << t;
    }
  }
  // The last sensor triple is not the neutral one, so the neutral run starts exactly after it.
  size_t last = 76612 + 12 * static_cast<size_t>(sensor_triples - 1);
  // Without this check, a sensor triple that happened to be all 512 would hide where the fill
  // begins.
  EXPECT_FALSE(read_i32(image, last) == 512 && read_i32(image, last + 8) == 512);
  if (key_of(GetParam()) == "s5k3p9sp04") {
    // Each row is a triple index followed by its three words; e.g. triple 1 sits at 76612+12=76624
    // and holds 1318, 512, 915.
    const int32_t known[][4] = {{0, 512, 512, 512}, {1, 1318, 512, 915}, {2, 1221, 512, 978}, {3, 1226, 512, 974}, {30, 540, 512, 512}};
    for (const auto& k : known)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(read_i32(image, 76612 + 12 * static_cast<size_t>(k[0]) + 4 * static_cast<size_t>(j)), k[1 + j]);
  }
  // The 680 bytes after the triples must be zero.
  for (size_t at = 95824; at < 96504; ++at) ASSERT_EQ(image[at], 0) << at;
}

TEST_P(TuningBuiltBlobs, Type4BlockMatchesLayoutAndRelations) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  std::vector<uint8_t> block = lib.fetch(4, 337072);
  ASSERT_EQ(block.size(), 337072u);
  const std::string key = key_of(GetParam());
  // value2 is the third header word of the default entries.
  int32_t value2 = key == "imx499" ? -15 : 20;
  std::vector<uint8_t> expected = expected_type4(lib.data(), value2);
  EXPECT_EQ(fakehal::first_difference(block.data(), expected.data(), block.size()), -1);

  // Stated relations, read from the served block alone.
  int n = key == "s5k3p9sp04" ? 37 : key == "hi846" ? 35 : 32;
  int defaults = 0;
  std::set<int32_t> ids;
  for (int k = 0; k < 50; ++k) {
    size_t at = 1440 + 6440 * static_cast<size_t>(k);
    int32_t id = read_i32(block, at);
    // Each small record starts with its entry's id.
    EXPECT_EQ(read_i32(block, 323444 + 252 * static_cast<size_t>(k)), id) << "entry " << k;
    // The 8 bytes after an entry's two tables are zero.
    for (size_t z = at + 6432; z < at + 6440; ++z) ASSERT_EQ(block[z], 0);
    if (k < n) {
      // Real entries never use the default id 57. Collecting their ids lets the set size below
      // prove they are distinct.
      EXPECT_NE(id, 57);
      ids.insert(id);
      continue;
    }
    ++defaults;
    const int32_t header[8] = {57, 0, value2, 0, 0, 90, 0, 0};
    for (size_t w = 0; w < 8; ++w) EXPECT_EQ(read_i32(block, at + 4 * w), header[w]);
    EXPECT_TRUE(std::all_of(block.begin() + static_cast<long>(at) + 32, block.begin() + static_cast<long>(at) + 6440,
                            [](uint8_t b) { return b == 0; }));
    // A default entry's small record equals record n, the first default.
    EXPECT_EQ(std::memcmp(&block[323444 + 252 * static_cast<size_t>(k)], &block[323444 + 252 * static_cast<size_t>(n)], 252), 0);
  }
  EXPECT_EQ(defaults, 50 - n);
  EXPECT_EQ(static_cast<int>(ids.size()), n);
  EXPECT_EQ(read_i32(block, 323440), 1);

  // Part A keys: 1..16, then 100..107, then -1 to fill 30 rows (24 keys plus 6 padding rows).
  std::vector<int32_t> keys;
  for (int32_t k = 1; k <= 16; ++k) keys.push_back(k);
  for (int32_t k = 100; k <= 107; ++k) keys.push_back(k);
  keys.resize(30, -1);
  for (size_t r = 0; r < 30; ++r) {
    EXPECT_EQ(read_i32(block, 48 * r), keys[r]) << "part A row " << r;
    // Every word after a row's key must name an id of a real entry.
    for (size_t i = 1; i < 12; ++i) EXPECT_TRUE(ids.count(read_i32(block, 48 * r + 4 * i))) << "part A row " << r;
    if (keys[r] == -1) {
      // Rows keyed -1 hold this fallback list.
      const int32_t fallback[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1};
      for (size_t i = 1; i < 12; ++i) EXPECT_EQ(read_i32(block, 48 * r + 4 * i), fallback[i - 1]);
    }
  }
  if (key == "s5k3p9sp04") {
    const int32_t expected_ids[37] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 14, 16, 18, 20, 22, 23, 28,
                                      29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 47};
    for (size_t k = 0; k < 37; ++k) EXPECT_EQ(read_i32(block, 1440 + 6440 * k), expected_ids[k]);
    const int32_t row1[12] = {1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 32};
    const int32_t row7[12] = {7, 36, 36, 2, 3, 4, 5, 6, 7, 8, 9, 36};
    // Each row is an entry index followed by that entry's 8 header words; e.g. entry 16 has id 22.
    const int32_t headers[4][9] = {{0, 0, 152, -20, 103, -47, 90, -50, 0},
                                   {1, 1, 152, -20, 103, -47, 90, -30, 0},
                                   {11, 12, 101, -20, 103, 3, 90, 0, 100},
                                   {16, 22, 101, -20, 53, -47, 0, 0, 3200}};
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(read_i32(block, 4 * i), row1[i]);
      EXPECT_EQ(read_i32(block, 48 * 6 + 4 * i), row7[i]);
    }
    for (const auto& h : headers)
      for (size_t w = 0; w < 8; ++w) EXPECT_EQ(read_i32(block, 1440 + 6440 * static_cast<size_t>(h[0]) + 4 * w), h[1 + w]);
  }
  // Part B and the closing zeros.
  EXPECT_EQ(read_i32(block, 336044), 0);
  for (size_t i = 0; i < 254; ++i) ASSERT_EQ(read_i32(block, 336048 + 4 * i), 100);
  // The 16-bit 100 at 337064 reads as byte 100 followed by byte 0, in little-endian order.
  EXPECT_EQ(block[337064], 100);
  EXPECT_EQ(block[337065], 0);
  for (size_t at = 337066; at < 337072; ++at) EXPECT_EQ(block[at], 0);
}

// The HAL keeps all four libraries loaded in one process, possibly with their
// symbols global; each must still serve its own blobs, getters and log tag.
TEST(TuningLibrariesTogether, EachServesItsOwnData) {
  // All four libraries are loaded at once with RTLD_GLOBAL. If one library's code bound to
  // another's definitions, the per-library comparisons below would show it.
  std::vector<std::unique_ptr<Library>> libs;
  for (const LibraryInfo& info : fakehal::libraries()) {
    libs.push_back(std::make_unique<Library>(info, RTLD_NOW | RTLD_GLOBAL));
    ASSERT_TRUE(libs.back()->loaded());
  }
  testsupport::LogCapture cap;
  for (const auto& lib : libs) {
    SCOPED_TRACE(lib->info().key);
    std::vector<uint8_t> image = lib->fetch(1, 96504);
    ASSERT_EQ(image.size(), 96504u);
    EXPECT_EQ(fakehal::first_difference(image.data(), expected_type1(lib->info(), lib->data()).data(), 96504),
              -1);
    const AE_NVRAM_T* ae = lib->ae(0);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(std::memcmp(&image[8], ae, 1468), 0);
    std::vector<uint8_t> block = lib->fetch(4, 337072);
    ASSERT_EQ(block.size(), 337072u);
    int32_t value2 = key_of(lib->info()) == "imx499" ? -15 : 20;
    EXPECT_EQ(fakehal::first_difference(block.data(), expected_type4(lib->data(), value2).data(), 337072),
              -1);
    // Clearing first means only the flicker call's log entries are counted.
    cap.clear();
    FlickerParams p;
    // The flicker call must produce exactly one log entry, tagged with this library's driver name.
    ASSERT_EQ(lib->flickerParaFunc(0)(0, 1, &p), 0);
    EXPECT_EQ(std::memcmp(&p, tuning_gen::make_flicker(lib->data()).data(), sizeof p), 0);
    ASSERT_EQ(cap.entries().size(), 1u) << cap.dump();
    EXPECT_EQ(cap.entries()[0].tag, lib->info().driver);
  }
}

TEST(TuningGenerator, IsDeterministicAndKeepsSensorsApart) {
  // Every blob kind yields identical bytes on repeated calls for the same sensor.
  for (const tuning_gen::BlobKind& kind : tuning_gen::blob_kinds()) {
    const tuning::SensorData& s5k = *tuning_gen::find_sensor("s5k3p9sp04");
    EXPECT_EQ(kind.make(s5k), kind.make(s5k)) << kind.name;
  }
  EXPECT_NE(tuning_gen::make_awb(*tuning_gen::find_sensor("hi846")), tuning_gen::make_awb(*tuning_gen::find_sensor("imx499")));
  // An unknown key yields null, not some other sensor's data.
  EXPECT_EQ(tuning_gen::find_sensor("nosuchsensor"), nullptr);
}

// The test names come from PrintLibrary, one instance per sensor key.
INSTANTIATE_TEST_SUITE_P(Sensors, TuningBuiltBlobs, testing::ValuesIn(fakehal::libraries()), fakehal::PrintLibrary);

}  // namespace
