/*
 * Formats log lines into a 1024-byte stack buffer and passes them to env.log, doing nothing when
 * no log sink is set. emlog adds a "<line>:<func>(): " prefix under the tag EM_LOG, while log_raw
 * keeps its own tag and adds no prefix.
 */
#include "emlog.h"

#include <cstdarg>
#include <cstdio>

namespace emprep {

namespace {

// Fixed buffer: logging must not allocate, since it reports failed allocations.
void emit(const Environment& env, int prio, const char* tag, int line, const char* func, const char* fmt,
          va_list ap) {
  if (!env.log) return;
  char text[1024];
  int used = 0;
  if (func) {
    used = snprintf(text, sizeof text, "%d:%s(): ", line, func);
    if (used < 0) used = 0;
    // snprintf reports the length it wanted, so a long function name is clamped to keep the
    // message start inside the buffer.
    if (static_cast<size_t>(used) >= sizeof text) used = sizeof text - 1;
  }
  if (vsnprintf(text + used, sizeof text - used, fmt, ap) < 0) text[used] = '\0';
  env.log(prio, tag, text);
}

}  // namespace

void emlog(const Environment& env, int prio, int line, const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(env, prio, "EM_LOG", line, func, fmt, ap);
  va_end(ap);
}

void log_raw(const Environment& env, int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(env, prio, tag, 0, nullptr, fmt, ap);
  va_end(ap);
}

}  // namespace emprep
