/*
 * Writes engine log lines to the platform log and supplies wall-clock readings, each clock
 * replaceable through a test seam. zest_set_log sets the shared threshold and hook that zest_log
 * checks before doing any work. zest_log clamps the level, formats the message into a 4 KB buffer
 * and stamps it with the local date and time. now_us feeds timeProfier, which logs its elapsed
 * seconds when destroyed.
 */
#include "zest_log.h"

#include <sys/time.h>
#include <tolm/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

ZEST_LOG_SOURCE("zest/zest_helpers");

int32_t zest_log_level = ZEST_LOG_ERROR;
zest_log_hook_fn zest_log_hook = printf;

namespace {

const char* const kLevelNames[4] = {"DEBUG", "INFO", "WARNING", "ERROR"};

zest_us_clock_fn g_us_clock = nullptr;
zest_calendar_fn g_calendar_clock = nullptr;

bool local_now(struct tm* out) {
  if (g_calendar_clock) return g_calendar_clock(out);
  time_t t = time(nullptr);
  // localtime_r: threads driving different workspaces may log at once.
  return localtime_r(&t, out) != nullptr;
}

}  // namespace

int zest_set_log(int level, zest_log_hook_fn hook) {
  if (hook) zest_log_hook = hook;
  // The unsigned cast turns a negative level into a huge value, so -1 falls back to ERROR just as
  // 7 does.
  zest_log_level = static_cast<unsigned>(level) <= 3u ? level : ZEST_LOG_ERROR;
  return 0;
}

void zest_log(int level, int short_form, const char* file, const char* func, int line,
              const char* fmt, ...) {
  if (level < zest_log_level || zest_log_hook == nullptr) return;
  // Out-of-range levels still get a name and priority from the table.
  int lv = level < 0 ? 0 : (level > 3 ? 3 : level);

  struct tm tmv;
  // On a failed reading the stamp prints as 1900-01-00 00:00:00 instead of uninitialised fields.
  if (!local_now(&tmv)) std::memset(&tmv, 0, sizeof tmv);

  char msg[4096];
  msg[0] = '\0';
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut at 4095 characters; a NULL fmt leaves the text empty.
  int n = fmt ? vsnprintf(msg, sizeof msg, fmt, ap) : 0;
  va_end(ap);
  if (n < 0) msg[0] = '\0';

  // DEBUG (0) maps to priority 3 and ERROR (3) to 6.
  const int prio = lv + 3;
  if (short_form == 0) {
    const char* name = file ? file : "";
    // "zest/zest_helpers" prints as "zest_helpers".
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    __t_android_log_print(prio, "LOG_ZEST", "[%04d-%02d-%02d %02d:%02d:%02d|%s]%s[%s|%s|%d]\n",
                          tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                          tmv.tm_min, tmv.tm_sec, kLevelNames[lv], msg, name, func ? func : "",
                          line);
  } else {
    __t_android_log_print(prio, "LOG_ZEST", "[%04d-%02d-%02d %02d:%02d:%02d|%s]%s\n",
                          tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                          tmv.tm_min, tmv.tm_sec, kLevelNames[lv], msg);
  }
}

int64_t now_us() {
  if (g_us_clock) return g_us_clock();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // 2 s and 500 us give 2000500.
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void zest_set_us_clock(zest_us_clock_fn fn) { g_us_clock = fn; }

void zest_set_calendar_clock(zest_calendar_fn fn) { g_calendar_clock = fn; }

timeProfier::timeProfier(const std::string& step_name) : start(now_us()), end(0), name(step_name) {
  end = start;
}

timeProfier::~timeProfier() {
  end = now_us();
  // The elapsed count goes through float on purpose: the figure is only a
  // diagnostic and matches the reports logged elsewhere.
  float elapsed = static_cast<float>(end - start);
  double seconds = static_cast<double>(elapsed) * 1e-6;
  ZLOG(ZEST_LOG_DEBUG, "%s cost: %f s", name.c_str(), seconds);
}
