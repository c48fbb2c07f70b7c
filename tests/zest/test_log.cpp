/*
 * Tests the logger: gating of a message level against the global zest_log_level threshold, the
 * line format (calendar stamp, level name, then an optional [file|function|line] suffix),
 * truncation of long messages, and the hook switch. It also covers zest_set_log, the timeProfier
 * step timer, the labels modules log under, the respelling of compiler function signatures into
 * one form, the error-code constants and now_us. The fixture installs a fixed calendar clock so
 * stamps compare exactly, and TearDown restores the clocks, threshold and hook because they are
 * globals shared by every test. Lines are read back through a LogCapture member.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quant.h"
#include "zest_log.h"
#include "zest_memp.h"

// Lines from this file carry the label's last path part, "test_log.cpp", as SetLogThresholdAndHook
// and the signature tests expect.
ZEST_LOG_SOURCE("tests/test_log.cpp");

namespace {

// The time fixed_calendar reports; SetUp fills it before each test.
struct tm g_fixed_tm;

// Stands in for the calendar clock; returning true reports a successful reading.
bool fixed_calendar(struct tm* out) {
  *out = g_fixed_tm;
  return true;
}

// Scripted microsecond readings, handed out in order; the & 3 wraps the index after four calls,
// and each use resets g_us_next to 0.
int64_t g_us_ticks[4];
int g_us_next = 0;
int64_t scripted_us() { return g_us_ticks[g_us_next++ & 3]; }

// A hook distinct from printf, so the tests can see that zest_set_log stores the hook it is given.
int dummy_hook(const char*, ...) { return 0; }

class ZestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroing first keeps fields that are not set, such as tm_wday, free of leftover values.
    std::memset(&g_fixed_tm, 0, sizeof g_fixed_tm);
    // tm_year counts from 1900, so 119 prints as 2019.
    g_fixed_tm.tm_year = 2019 - 1900;
    g_fixed_tm.tm_mon = 0;  // January prints as 01
    g_fixed_tm.tm_mday = 5;
    g_fixed_tm.tm_hour = 9;
    g_fixed_tm.tm_min = 7;
    g_fixed_tm.tm_sec = 2;
    zest_set_calendar_clock(fixed_calendar);
    // Threshold 3 lets only level 3 (ERROR) through; the case table maps 2, 1 and 0 to WARNING,
    // INFO and DEBUG.
    zest_log_level = 3;
    zest_log_hook = printf;
  }
  void TearDown() override {
    zest_set_calendar_clock(nullptr);
    zest_set_us_clock(nullptr);
    zest_log_level = 3;
    zest_log_hook = printf;
  }
  // Collects the lines written during each test; the cases clear it between calls.
  testsupport::LogCapture cap;
};

TEST_F(ZestLog, GatingAndFormat) {
  struct Case {
    // A nonzero short_form drops the [file|function|line] suffix; file is cut to the part after
    // its last '/'.
    int threshold, level, short_form;
    const char* file;
    int prio;  // -1: nothing written
    const char* text;
  };
  // A line is written only when the raw level is at least the raw threshold, and only after that
  // is the level clamped for its name and priority. So 7 over 3 prints ERROR, -1 over -5 prints
  // DEBUG, and -1 over 0 prints nothing. Priorities run 6, 5, 4, 3 for ERROR, WARNING, INFO and
  // DEBUG.
  const Case cases[] = {
      {3, 3, 0, "zest/zest_mem_pool.cpp", 6, "[2019-01-05 09:07:02|ERROR]msg 42[zest_mem_pool.cpp|fn|17]\n"},
      {3, 2, 0, "a/b.cpp", -1, nullptr},
      {3, 0, 1, "a/b.cpp", -1, nullptr},
      {2, 2, 0, "plain.cpp", 5, "[2019-01-05 09:07:02|WARNING]msg 42[plain.cpp|fn|17]\n"},
      {1, 1, 1, "a/b.cpp", 4, "[2019-01-05 09:07:02|INFO]msg 42\n"},
      {0, 0, 0, "/abs/dir/", 3, "[2019-01-05 09:07:02|DEBUG]msg 42[|fn|17]\n"},
      // Levels outside 0..3 are clamped for name and priority.
      {3, 7, 0, "x.cpp", 6, "[2019-01-05 09:07:02|ERROR]msg 42[x.cpp|fn|17]\n"},
      {-5, -1, 1, "x.cpp", 3, "[2019-01-05 09:07:02|DEBUG]msg 42\n"},
      {0, -1, 0, "x.cpp", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.level) + "/" + c.file);
    cap.clear();
    zest_log_level = c.threshold;
    zest_log(c.level, c.short_form, c.file, "fn", 17, "msg %d", 42);
    if (c.prio < 0) {
      EXPECT_TRUE(cap.entries().empty()) << cap.dump();
      continue;
    }
    ASSERT_EQ(cap.entries().size(), 1u) << cap.dump();
    const auto& e = cap.entries()[0];
    EXPECT_EQ(e.source, 1);
    EXPECT_EQ(e.prio, c.prio);
    EXPECT_EQ(e.tag, "LOG_ZEST");
    EXPECT_EQ(e.text, c.text);
  }
}

TEST_F(ZestLog, MessageIsNeverReadAsAFormatTwice) {
  // The argument "%s%n%d" appears literally, so the formatted message is never passed back through
  // printf as a format.
  zest_log(3, 1, "f.cpp", "fn", 1, "%s", "%s%n%d");
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].text, "[2019-01-05 09:07:02|ERROR]%s%n%d\n");
}

TEST_F(ZestLog, LongMessageIsTruncatedNotOverflowed) {
  // 4500 bytes of payload must come out cut to fewer than 4096 characters but at least 4000, with
  // the stamp still in front.
  std::string big(4500, 'x');
  zest_log(3, 0, "f.cpp", "fn", 1, "%s", big.c_str());
  ASSERT_EQ(cap.entries().size(), 1u);
  const std::string& t = cap.entries()[0].text;
  EXPECT_EQ(t.rfind("[2019-01-05 09:07:02|ERROR]xxxx", 0), 0u);
  EXPECT_LT(t.size(), 4096u);
  EXPECT_GE(t.size(), 4000u);
}

TEST_F(ZestLog, NullHookWritesNothing) {
  // A null hook turns logging off completely.
  zest_log_hook = nullptr;
  zest_log(3, 0, "f.cpp", "fn", 1, "gone");
  EXPECT_TRUE(cap.entries().empty());
}

TEST_F(ZestLog, SetLogThresholdAndHook) {
  struct Case {
    int level;
    zest_log_hook_fn hook;
    int want_level;
    zest_log_hook_fn want_hook;
  };
  // Levels outside 0 to 3 leave the threshold at 3, and a null hook keeps the hook already set
  // (printf at first, then dummy_hook); the call returns 0 in every case.
  const Case cases[] = {
      {7, nullptr, 3, printf}, {-1, nullptr, 3, printf},   {4, nullptr, 3, printf},
      {0, dummy_hook, 0, dummy_hook}, {2, nullptr, 2, dummy_hook},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(zest_set_log(c.level, c.hook), 0);
    EXPECT_EQ(zest_log_level, c.want_level);
    EXPECT_EQ(zest_log_hook, c.want_hook);
  }
  // The hook is only a switch: lines go to the platform log, not to it.
  zest_set_log(0, dummy_hook);
  ZLOG(ZEST_LOG_DEBUG, "debug %s", "shows");
  ASSERT_EQ(cap.entries().size(), 1u);
  // Priority 3 is debug, written to the platform log although the hook is dummy_hook.
  EXPECT_EQ(cap.entries()[0].prio, 3);
  EXPECT_NE(cap.entries()[0].text.find("|DEBUG]debug shows[test_log.cpp|"), std::string::npos);
}

TEST_F(ZestLog, RealCalendarClockPrintsAPlausibleStamp) {
  // A null clock restores the real calendar clock.
  zest_set_calendar_clock(nullptr);
  zest_log(3, 1, "f.cpp", "fn", 1, "now");
  ASSERT_EQ(cap.entries().size(), 1u);
  int y, mo, d, h, mi, s;
  char lvl[16];
  // The pattern reads the six stamp fields and the level name, so 7 conversions mean the stamp has
  // the expected shape.
  ASSERT_EQ(std::sscanf(cap.entries()[0].text.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d|%15[A-Z]]", &y, &mo,
                        &d, &h, &mi, &s, lvl),
            7);
  EXPECT_GE(y, 2020);
  EXPECT_TRUE(mo >= 1 && mo <= 12);
  EXPECT_STREQ(lvl, "ERROR");
}

TEST_F(ZestLog, StepTimerPassesElapsedThroughFloat) {
  struct Case {
    int64_t elapsed;
    const char* seconds;
  };
  // 20,000,001 us is not representable in float: it logs 20.000000.
  const Case cases[] = {{20000001, "20.000000"}, {1500, "0.001500"}, {0, "0.000000"}};
  // Threshold 0 lets the timer's debug line through; the null hook keeps the current one.
  zest_set_log(0, nullptr);
  zest_set_us_clock(scripted_us);
  for (const Case& c : cases) {
    cap.clear();
    g_us_next = 0;
    // The constructor's clock reading gets 1000, the destructor's gets 1000 + elapsed, so the
    // logged cost is elapsed / 1e6 seconds.
    g_us_ticks[0] = 1000;
    g_us_ticks[1] = 1000 + c.elapsed;
    {
      timeProfier t("load");
      // Inside the scope both fields hold the constructor's single reading.
      EXPECT_EQ(t.start, 1000);
      EXPECT_EQ(t.end, 1000);
    }
    ASSERT_EQ(cap.entries().size(), 1u);
    EXPECT_EQ(cap.entries()[0].prio, 3);
    EXPECT_NE(cap.entries()[0].text.find(std::string("]load cost: ") + c.seconds + " s["),
              std::string::npos)
        << cap.dump();
  }
}

TEST_F(ZestLog, TimerIsSilentAtTheDefaultThreshold) {
  { timeProfier t("quiet"); }
  EXPECT_TRUE(cap.entries().empty());
}

// A module's lines carry the label they are documented with, not the name
// of the file that holds the code.
TEST_F(ZestLog, ModulesLogUnderTheirDocumentedLabels) {
  int32_t multiplier = 0;
  int shift = 0;
  EXPECT_EQ(ws_malloc(nullptr, 16), nullptr);
  // NaN is rejected with false; the call is made for the line it logs under the zest_helpers
  // label.
  EXPECT_FALSE(gemm_quantize_multiplier_smaller_than_one(NAN, &multiplier, &shift));
  EXPECT_TRUE(cap.contains("ws_malloc: workspace is NULL, size = 16[zest_mem_pool|")) << cap.dump();
  EXPECT_EQ(cap.count("[zest_helpers|"), 1) << cap.dump();
}

}  // namespace

// Functions whose lines the signature tests read: pointer, reference and
// integer parameters, a namespace, a member, a template and a lambda (one
// compiler leaves a template's arguments and a const member's const out of
// the name of a lambda's holder, so the lambda sits in a static member).
struct _probe_tensor_ {};
namespace probe {
struct pool {
  static void* just_alloc(int32_t) {
    ZLOG(ZEST_LOG_ERROR, "alloc");
    uint8_t b = 0;
    // The lambda is called at once, so its line logs under the lambda's own signature.
    [](uint8_t&) { ZLOG(ZEST_LOG_ERROR, "task"); }(b);
    return nullptr;
  }
  int run(const char*, std::vector<_probe_tensor_*>&, const char* const*, unsigned long, long long) const {
    ZLOG(ZEST_LOG_ERROR, "run");
    return 0;
  }
};
template <typename T, int K>
void launch(T*, short) {
  ZLOG(ZEST_LOG_ERROR, "launch");
}
}  // namespace probe

namespace {

// Whichever compiler built the code, a line names its function as the log
// is documented: "const char*", "{anonymous}", "long unsigned int".
TEST_F(ZestLog, SignaturesAreSpeltAlikeByEitherCompiler) {
  std::vector<_probe_tensor_*> tensors;
  probe::pool::just_alloc(8);
  probe::pool().run("x", tensors, nullptr, 1, 2);
  probe::launch<_probe_tensor_, 3>(nullptr, 0);
  const char* const want[] = {
      "[test_log.cpp|static void* probe::pool::just_alloc(int32_t)|",
      "[test_log.cpp|probe::pool::just_alloc(int32_t)::<lambda(uint8_t&)>|",
      ("[test_log.cpp|int probe::pool::run(const char*, std::vector<_probe_tensor_*>&, const char* const*, "
       "long unsigned int, long long int) const|"),
      "[test_log.cpp|void probe::launch(T*, short int) [with T = _probe_tensor_; int K = 3]|",
  };
  // Four lines in call order: just_alloc's own, its lambda's, run's and launch's.
  ASSERT_EQ(cap.entries().size(), 4u) << cap.dump();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(cap.entries()[i].text.find(want[i]), std::string::npos) << cap.dump();
  }
}

// Both compilers' spellings of one signature respell to the documented one.
TEST(ZestLogSignature, EitherSpellingGivesTheDocumentedOne) {
  struct Case {
    const char* gcc;
    const char* clang;
  };
  // Each pair gives one signature as GCC's and clang's pretty-function text spell it; both must
  // respell to the GCC form. The last case already has that form, and identifiers that merely
  // contain "long", "short" or "unsigned" must come through unchanged.
  const Case cases[] = {
      {"int qopt_ops_mul_nhwc(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_*)",
       "int qopt_ops_mul_nhwc(const char *, _workspace_ *, std::vector<_vtensor_ *> &, _vtensor_ *)"},
      {"void {anonymous}::task::run(int, long int, long unsigned int, short unsigned int) const",
       "void (anonymous namespace)::task::run(int, long, unsigned long, unsigned short) const"},
      {"long long int f(long long unsigned int, unsigned int, unsigned char, signed char, int64_t)",
       "long long f(unsigned long long, unsigned int, unsigned char, signed char, int64_t)"},
      {"const char* const* names(char* const&, float (&)[4], void (*)(int*), int&&)",
       "const char *const *names(char *const &, float (&)[4], void (*)(int *), int &&)"},
      {"int run(_workspace_*) [with Task = {anonymous}::conv_task<3>; int K = 5; bool B = true]",
       "int run(_workspace_ *) [Task = (anonymous namespace)::conv_task<3>, K = 5, B = true]"},
      {"void f(T) [with T = std::pair<int, float>; int N = -2]",
       "void f(T) [T = std::pair<int, float>, N = -2]"},
      {"g(int*)::<lambda(const char*)>", "auto g(int *)::(anonymous class)::operator()(const char *) const"},
      {"ns::c::m()::<lambda()>::<lambda(int)>",
       "auto ns::c::m()::(anonymous class)::operator()()::(anonymous class)::operator()(int) const"},
      {"long_name longer(shortcut, unsigned_t)", "long_name longer(shortcut, unsigned_t)"},
  };
  for (const Case& c : cases) {
    for (const char* in : {c.gcc, c.clang}) {
      SCOPED_TRACE(in);
      const size_t n = std::strlen(in);
      // The first call, with a null output, only measures; the second writes into a buffer
      // pre-filled with '?', so any character left unwritten shows up in the comparison.
      const size_t len = zest_signature::respell(in, n, nullptr);
      std::string out(len, '?');
      EXPECT_EQ(zest_signature::respell(in, n, &out[0]), len);
      EXPECT_EQ(out, c.gcc);
    }
  }
}

TEST(ZestErrorCodes, ValuesAndSign) {
  // Each constant, read as unsigned, equals its hex value; the set top bit makes it negative as
  // int32_t, and its low 12 bits are nonzero.
  const std::pair<int32_t, uint32_t> codes[] = {
      {ERR_CORE_PARAM, 0xF0000003u},  {ERR_CORE_NULL_ARG, 0xF0000018u}, {ERR_COMMON_PARAM, 0xF0005003u},
      {ERR_CL_SHAPE, 0xF0008003u},    {ERR_CL_UNSUPPORTED, 0xF0008004u}, {ERR_CL_MALLOC, 0xF0008005u},
      {ERR_CL_FILE, 0xF000800Cu},     {ERR_CL_KERNEL, 0xF0008012u},     {ERR_COPT_PARAM, 0xF0009003u},
      {ERR_LOWP_PARAM, 0xF000B003u},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(static_cast<uint32_t>(c.first), c.second);
    EXPECT_LT(c.first, 0);
    EXPECT_NE(c.first & 0xFFF, 0);
  }
}

TEST(ZestClock, NowIsMonotonicEnoughAndInMicroseconds) {
  const int64_t a = now_us();
  const int64_t b = now_us();
  // Two successive readings must not go backwards.
  EXPECT_GE(b, a);
  EXPECT_GT(a, int64_t{1500000000} * 1000000);  // after 2017, in microseconds
}

}  // namespace
