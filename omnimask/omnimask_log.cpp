/*
 * Formats the API's messages and scope timings and passes them to the maker's log library, under
 * "LOG_OMNIMASK" or a caller's tag. A handle's level gates each message, and a per-timer level
 * gates each timing.
 */
#include "omnimask_log.h"

#include <tolm/log.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr char kTag[] = "LOG_OMNIMASK";
constexpr int32_t kTimerLevel = 4;

void print_formatted(int prio, const char* tag, const char* fmt, va_list args) {
  char text[4096];
  // Longer text is cut at 4095 characters. Passing it through "%s" keeps its percent signs
  // literal.
  vsnprintf(text, sizeof text, fmt, args);
  __t_android_log_print(prio, tag, "%s", text);
}

}  // namespace

void omnimask_log(int32_t handle_level, int32_t min_level, int prio, const char* fmt, ...) {
  if (handle_level < min_level) return;
  va_list args;
  va_start(args, fmt);
  print_formatted(prio, kTag, fmt, args);
  va_end(args);
}

void omnimask_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  print_formatted(prio, tag, fmt, args);
  va_end(args);
}

ScopeTimer::ScopeTimer(const char* label, bool plain, int32_t level)
    : label_(label), plain_(plain), level_(level) {
  gettimeofday(&start_, nullptr);
}

ScopeTimer::~ScopeTimer() {
  gettimeofday(&end_, nullptr);
  if (level_ < kTimerLevel) return;
  // A negative microsecond difference still gives the right result: 1.9 s to 2.1 s gives 1 +
  // (100000 - 900000) / 1e6 = 0.2.
  const double seconds = static_cast<double>(end_.tv_sec - start_.tv_sec) +
                         static_cast<double>(end_.tv_usec - start_.tv_usec) / 1e6;
  if (plain_) {
    __t_android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: %f", label_, seconds);
  } else {
    __t_android_log_print(ANDROID_LOG_DEBUG, kTag, "%s cost: %f s", label_, seconds);
  }
}
