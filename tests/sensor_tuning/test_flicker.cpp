// Anti-flicker parameters: the 20 served rows, the misses, the log lines.
#include <android/log.h>

#include <climits>
#include <set>

#include "fake_hal.h"
#include "log_capture.h"

namespace {

using fakehal::Library;
using fakehal::LibraryInfo;

// Coefficients 2 to 7 and 16 to 23 that every served row of every library holds.
constexpr int32_t kFixed2to7[6] = {3, 14, -194, 4721, 381, -766};
constexpr int32_t kFixed16to23[8] = {-162, 2898, 247, -642, -30, 12, -30, 12};

class TuningFlicker : public testing::TestWithParam<LibraryInfo> {};

// Walks all 20 (mode, binRatio) pairs, modes 0 to 9 and ratios 1 and 2, and checks each against
// the expected table built from the library's data.
TEST_P(TuningFlicker, EveryServedPairHoldsTheStatedRelations) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  PFN_GET_FLICKER_PARA fn = lib.flickerParaFunc(0);
  ASSERT_NE(fn, nullptr);
  tuning_gen::Bytes expected = tuning_gen::make_flicker(lib.data());
  std::set<std::vector<uint8_t>> distinct;
  for (int mode = 0; mode <= 9; ++mode) {
    for (int bin = 1; bin <= 2; ++bin) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " binRatio " + std::to_string(bin));
      FlickerParams p;
      // Filling with 0xa5 first makes any byte the function leaves unwritten differ from the
      // expected row.
      std::memset(&p, 0xa5, sizeof p);
      ASSERT_EQ(fn(mode, bin, &p), 0);
      // Rows are stored mode by mode, two per mode: mode 3 with ratio 2 reads row 3 * 2 + 2 - 1 =
      // 7.
      const uint8_t* row = expected.data() + sizeof p * static_cast<size_t>(mode * 2 + bin - 1);
      EXPECT_EQ(std::memcmp(&p, row, sizeof p), 0);
      // The indices are checked first so the two level lookups below stay inside the nine levels.
      ASSERT_LT(p.index120, 9u);
      ASSERT_LT(p.index100, 9u);
      EXPECT_EQ(p.levels[p.index120], 120u);
      EXPECT_EQ(p.levels[p.index100], 100u);
      // Levels must rise strictly, so 100 and 120 each appear once.
      for (int i = 1; i < 9; ++i) EXPECT_LT(p.levels[i - 1], p.levels[i]);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(p.coefficients[2 + i], kFixed2to7[i]);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(p.coefficients[16 + i], kFixed16to23[i]);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&p);
      distinct.insert(std::vector<uint8_t>(bytes, bytes + sizeof p));
    }
  }
  const std::string key = GetParam().key;
  // Counts byte-distinct rows among the 20: the s5k3p9sp04 and imx499 libraries serve 16, the
  // others 12.
  size_t want = (key == "s5k3p9sp04" || key == "imx499") ? 16 : 12;
  EXPECT_EQ(distinct.size(), want);
}

// Uses the first listed library and compares three rows field by field with literal values, then
// checks which pairs reuse the levels and indices of (0, 1).
TEST(TuningFlickerS5k, TellingRowsAndSharedLevels) {
  Library lib(fakehal::libraries()[0]);
  ASSERT_TRUE(lib.loaded());
  PFN_GET_FLICKER_PARA fn = lib.flickerParaFunc(0);
  ASSERT_NE(fn, nullptr);
  struct Row {
    int mode, bin;
    uint32_t levels[9];
    int32_t c01[2];
    int32_t c8to15[8];
    uint32_t i120, i100;
  } rows[] = {
      {0, 1, {70, 100, 120, 140, 160, 170, 190, 210, 230}, {23, 24}, {911, 510, 953, -446, 1086, 537, 1419, -520}, 2, 1},
      {2, 1, {70, 80, 90, 100, 120, 130, 140, 160, 170}, {24, 52}, {1145, 406, 758, -387, 1365, 427, 1129, -462}, 4, 3},
      {3, 2, {100, 120, 130, 140, 160, 170, 190, 210, 230}, {29, 0}, {256, 1811, 3383, -770, 306, 1908, 5036, -844}, 1, 0},
  };
  for (const Row& r : rows) {
    FlickerParams p;
    ASSERT_EQ(fn(r.mode, r.bin, &p), 0);
    EXPECT_EQ(std::memcmp(p.levels, r.levels, sizeof r.levels), 0) << r.mode << "," << r.bin;
    EXPECT_EQ(p.coefficients[0], r.c01[0]);
    EXPECT_EQ(p.coefficients[1], r.c01[1]);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p.coefficients[8 + i], r.c8to15[i]);
    EXPECT_EQ(p.index120, r.i120);
    EXPECT_EQ(p.index100, r.i100);
  }
  // The levels and indices of (0, 1) serve modes 0 and 5 to 9 with either ratio, and (4, 1).
  FlickerParams base;
  ASSERT_EQ(fn(0, 1, &base), 0);
  int sharing = 0;
  for (int mode = 0; mode <= 9; ++mode)
    for (int bin = 1; bin <= 2; ++bin) {
      FlickerParams p;
      ASSERT_EQ(fn(mode, bin, &p), 0);
      bool same = std::memcmp(p.levels, base.levels, sizeof p.levels) == 0 && p.index120 == base.index120 &&
                  p.index100 == base.index100;
      // Modes 0 and 5 to 9 with both ratios give 2 + 10 pairs, and (4, 1) one more, hence the 13
      // below.
      bool stated = mode == 0 || mode >= 5 || (mode == 4 && bin == 1);
      EXPECT_EQ(same, stated) << mode << "," << bin;
      sharing += same;
    }
  EXPECT_EQ(sharing, 13);
}

// A served request logs only the request line at debug level under the driver's tag; each miss
// logs that line plus a failure line, returns -1 and leaves the output untouched.
TEST_P(TuningFlicker, LogsOneLineOnAHitAndTwoOnAMiss) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  PFN_GET_FLICKER_PARA fn = lib.flickerParaFunc(0);
  ASSERT_NE(fn, nullptr);
  const std::string tag = GetParam().driver;
  testsupport::LogCapture cap;
  FlickerParams p;
  ASSERT_EQ(fn(9, 2, &p), 0);
  ASSERT_EQ(cap.entries().size(), 1u) << cap.dump();
  EXPECT_EQ(cap.entries()[0].source, 0);
  EXPECT_EQ(cap.entries()[0].prio, ANDROID_LOG_DEBUG);
  EXPECT_EQ(cap.entries()[0].tag, tag);
  EXPECT_EQ(cap.entries()[0].text, "impGetFlickerPara(): mode(9), binRatio(2).");

  // Misses cover a mode one past 9, ratios 0 and 3, a negative mode and the int extremes on either
  // argument.
  const int misses[][2] = {{10, 1}, {0, 0}, {0, 3}, {-1, 1}, {INT_MIN, 1}, {1, INT_MAX}, {INT_MAX, INT_MIN}};
  for (const auto& m : misses) {
    SCOPED_TRACE("mode " + std::to_string(m[0]) + " binRatio " + std::to_string(m[1]));
    cap.clear();
    FlickerParams out;
    // The 0x5a fill and its copy let the memcmp below prove no byte of the output was written on a
    // miss.
    std::memset(&out, 0x5a, sizeof out);
    FlickerParams before = out;
    EXPECT_EQ(fn(m[0], m[1], &out), -1);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
    ASSERT_EQ(cap.entries().size(), 2u) << cap.dump();
    EXPECT_EQ(cap.entries()[0].text,
              "impGetFlickerPara(): mode(" + std::to_string(m[0]) + "), binRatio(" + std::to_string(m[1]) + ").");
    EXPECT_EQ(cap.entries()[1].text, "impGetFlickerPara(): failed to find prameters.");
    for (const auto& e : cap.entries()) {
      EXPECT_EQ(e.tag, tag);
      EXPECT_EQ(e.prio, ANDROID_LOG_DEBUG);
    }
  }
}

// A null output still produces the request line, then -1 with no failure line, for a valid pair
// and an invalid one alike.
TEST_P(TuningFlicker, NullOutputIsRefusedAfterTheFirstLine) {
  Library lib(GetParam());
  ASSERT_TRUE(lib.loaded());
  PFN_GET_FLICKER_PARA fn = lib.flickerParaFunc(0);
  ASSERT_NE(fn, nullptr);
  testsupport::LogCapture cap;
  for (const auto& pair : {std::pair<int, int>{0, 1}, {12, 7}}) {
    cap.clear();
    EXPECT_EQ(fn(pair.first, pair.second, nullptr), -1);
    ASSERT_EQ(cap.entries().size(), 1u) << cap.dump();
    EXPECT_EQ(cap.entries()[0].text, "impGetFlickerPara(): mode(" + std::to_string(pair.first) + "), binRatio(" +
                                         std::to_string(pair.second) + ").");
  }
  // The null variant refuses without a word.
  cap.clear();
  // flickerParaFunc(1) returns a function that refuses a null output without logging anything.
  EXPECT_EQ(lib.flickerParaFunc(1)(0, 1, nullptr), -1);
  EXPECT_TRUE(cap.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Sensors, TuningFlicker, testing::ValuesIn(fakehal::libraries()), fakehal::PrintLibrary);

}  // namespace
