// Stand-in for Android's logging interface: one line per call on stderr,
// with a hook through which a test can capture what was logged.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Receives every formatted line of both log functions instead of stderr
// while set; NULL restores stderr. `source` is 0 for Android logging and
// 1 for the maker's log library.
typedef void (*platform_log_hook_fn)(int source, int prio, const char* tag, const char* text);
void platform_log_set_hook(platform_log_hook_fn hook);

#ifdef __cplusplus
}
#endif
