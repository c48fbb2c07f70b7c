// The API's messages (tag "LOG_OMNIMASK" through the maker's log library,
// gated by a handle's level) and its scope timer.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Logs when `handle_level` is at least `min_level`.
void omnimask_log(int32_t handle_level, int32_t min_level, int prio, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats into a 4096-byte buffer (longer messages are cut) and prints it
// with "%s" at `prio` under `tag`. Kept for the maker's tools; the library
// itself does not call it.
void omnimask_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Logs the time spent in a scope at debug priority when its level is 4 or
// more: "%s: %f" (plain) or "%s cost: %f s". The library's timers have level
// 0 and never print; the label must outlive the timer.
class ScopeTimer {
 public:
  explicit ScopeTimer(const char* label, bool plain = false, int32_t level = 0);
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  timeval start_{};
  timeval end_{};
  const char* label_;
  bool plain_;
  int32_t level_;
};
