// Report tables as golden text for a small synthetic profile.
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "profile_report.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

class Report : public ::testing::Test {
 protected:
  // Every report line checked here is logged at ANDROID_LOG_DEBUG, so the level must be raised
  // before print_profile runs; TearDown sets it back to ERROR for the tests that follow.
  void SetUp() override { zest_set_log(ZEST_LOG_DEBUG, nullptr); }
  void TearDown() override { zest_set_log(ZEST_LOG_ERROR, nullptr); }

  // Message bodies of the DEBUG lines: without the "[date|DEBUG]" prefix and
  // the newline.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) {
      if (e.prio != ANDROID_LOG_DEBUG) continue;
      std::string t = e.text;
      // When a line has no ']', find returns npos and npos + 1 wraps to 0, so substr keeps the
      // whole text instead of throwing.
      t = t.substr(t.find(']') + 1);
      if (!t.empty() && t.back() == '\n') t.pop_back();
      out.push_back(t);
    }
    return out;
  }

  // A fresh workspace per test, so profile records, flags and parameter tables never carry over
  // between tests.
  _workspace_ ws;
  testsupport::LogCapture log;
};

// Right-aligns s in a field of width characters, like printf "%*s"; a string already as long as
// width or longer is returned whole, never cut.
std::string right(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

const std::string kSum =
    "** -------------------------------- Compute Sum -------------------------------- **";
const std::string kCost =
    "** -------------------------------- Compute Cost -------------------------------- **";
const std::string kParams =
    "** -------------------------------- Compute Parmetr Sum -------------------------------- **";
const std::string kMacs =
    "** -------------------------------- Compute Macs Sum -------------------------------- **";
const std::string kEnd =
    "** ------------------------------------------------------------------------------ **";
// An empty 16-wide cell, as printed for an implementation id that a layer has no record for.
const std::string kGap(16, ' ');

void fill_profile(_workspace_& ws) {
  // Ids 27, 28 and 30 become the three columns. conv2d/1 has records for 27 and 30 only and relu/2
  // for 28 only, so each row in the expected tables leaves the other cells as kGap.
  ws.profile["conv2d/1"].cost = {{27, 4.0f}, {30, 0.123f}};
  ws.profile["conv2d/1"].checksum = {{27, 1234567.0}, {30, 42.0}};
  ws.profile["relu/2"].cost = {{28, 2.5f}};
  ws.profile["relu/2"].checksum = {{28, -0.5}};
  // The expected tables show 432 as 864 and the MACs 7 and 1000 as 14 and 2000, giving a sum of 14
  // + 2000 = 2014. a_first has MACs but no profile record and is still listed, ahead of conv2d/1.
  ws.layer_params = {{"conv2d/1", 432}, {"relu/2", 0}};
  ws.layer_macs = {{"conv2d/1", 1000}, {"a_first", 7}};
}

TEST_F(Report, FullSelectionReport) {
  fill_profile(ws);
  ws.select_mode = 1;
  ws.profile_on = true;
  print_profile(&ws);
  const std::string header =
      right("ops_name", 30) + right("copt", 16) + right("copt_nhwc", 16) + right("qopt_nhwc", 16);
  // The checksum 1234567.0 is expected as 1.23457e+06 and -0.5 as -0.5: six significant digits, as
  // %g prints them.
  const std::vector<std::string> want = {
      kSum,
      header,
      right("conv2d/1", 30) + right("1.23457e+06", 16) + kGap + right("42", 16),
      right("relu/2", 30) + kGap + right("-0.5", 16) + kGap,
      kEnd,
      kCost,
      header,
      right("conv2d/1", 30) + right("4", 16) + kGap + right("0.123", 16),
      right("relu/2", 30) + kGap + right("2.5", 16) + kGap,
      kEnd,
      kParams,
      right("ops_name", 30),
      right("conv2d/1", 30) + right("864", 16),
      right("relu/2", 30) + right("0", 16),
      right("Parmter Sum:", 30) + right("864", 16),
      kEnd,
      kMacs,
      right("ops_name", 30),
      right("a_first", 30) + right("14", 16),
      right("conv2d/1", 30) + right("2000", 16),
      right("Macs Sum:", 30) + right("2014", 16),
      kEnd,
  };
  EXPECT_EQ(lines(), want);
}

TEST_F(Report, WhatPrintProfileShowsDependsOnTheFlags) {
  fill_profile(ws);
  // With select_mode still 0, print_profile must log nothing at all.
  print_profile(&ws);  // select_mode 0
  EXPECT_TRUE(log.entries().empty()) << log.dump();

  struct Case {
    bool profile_on, use_gpu;
    // Each count table is frame, name header, two rows, sum line and end frame, 6 lines; checksum
    // and cost tables have no sum line, 5 each, so 5 + 5 + 6 + 6 = 22. Indexing from the end
    // therefore finds the parameter frame at size - 12 and the MACs frame at size - 6 in every
    // case.
    size_t lines;  // count tables: 6 + 6 lines; checksum and cost: 5 + 5
  } cases[] = {{false, false, 12}, {true, true, 12}, {true, false, 22}};
  ws.select_mode = 1;
  for (const Case& k : cases) {
    log.clear();
    ws.profile_on = k.profile_on;
    ws.use_gpu = k.use_gpu;
    print_profile(&ws);
    const auto got = lines();
    ASSERT_EQ(got.size(), k.lines) << log.dump();
    EXPECT_EQ(got[got.size() - 12], kParams);
    EXPECT_EQ(got[got.size() - 6], kMacs);
  }
}

TEST_F(Report, EmptyRecordsGiveFramesAndZeroTotals) {
  ws.select_mode = 1;
  ws.profile_on = true;
  print_profile(&ws);
  const std::vector<std::string> want = {
      kSum,
      right("ops_name", 30),
      kEnd,
      kCost,
      right("ops_name", 30),
      kEnd,
      kParams,
      right("ops_name", 30),
      right("Parmter Sum:", 30) + right("0", 16),
      kEnd,
      kMacs,
      right("ops_name", 30),
      right("Macs Sum:", 30) + right("0", 16),
      kEnd,
  };
  EXPECT_EQ(lines(), want);
}

TEST_F(Report, MinCostSumsEachLayersFastestBelowOneSecond) {
  // First call on an empty profile: the sum is 0.
  print_min_cost(&ws);
  ws.profile["a"].cost = {{27, 4.0f}, {28, 2.5f}};
  // Trace: a's fastest is 2.5; b's only cost 1200 is not below 1000, and the expected 1002.5 shows
  // it counted as 1000. Adding c, with no cost, gives 2002.5.
  ws.profile["b"].cost = {{30, 1200.0f}};
  print_min_cost(&ws);
  ws.profile["c"];  // no cost at all: adds 1000
  print_min_cost(&ws);
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u) << log.dump();
  // rfind(prefix, 0) == 0 is a starts-with test; whatever follows the '[' is not checked.
  EXPECT_EQ(got[0].rfind("MinCost: 0.000000[", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("MinCost: 1002.500000[", 0), 0u) << got[1];
  EXPECT_EQ(got[2].rfind("MinCost: 2002.500000[", 0), 0u) << got[2];
}

}  // namespace
