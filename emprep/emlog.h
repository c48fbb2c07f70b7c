// Log lines of the tool: "<line>:<function>(): " under the tag "EM_LOG".
#pragma once

#include <android/log.h>

#include "emprep/emprep.h"

namespace emprep {

void emlog(const Environment& env, int prio, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// A line under another tag (or none), without the prefix.
void log_raw(const Environment& env, int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace emprep

#define EMLOG(env, prio, ...) ::emprep::emlog((env), (prio), __LINE__, __func__, __VA_ARGS__)
#define EMLOGD(env, ...) EMLOG(env, ANDROID_LOG_DEBUG, __VA_ARGS__)
#define EMLOGE(env, ...) EMLOG(env, ANDROID_LOG_ERROR, __VA_ARGS__)
