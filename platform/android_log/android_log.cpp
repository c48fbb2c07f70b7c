/*
 * Formats each of the two logging entry points into one line. The line goes to a hook a test
 * installed, or else to stderr as "letter/tag: text". The source argument tells the hook which
 * entry point was called.
 */
#include <android/log.h>
#include <tolm/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<platform_log_hook_fn> g_hook{nullptr};

int emit(int source, int prio, const char* tag, const char* fmt, va_list ap) {
  char text[4096];
  int n = vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
  // A formatting error yields an empty line and a return of 0.
  if (n < 0) text[0] = '\0';
  if (!tag) tag = "";
  if (platform_log_hook_fn hook = g_hook.load()) {
    hook(source, prio, tag, text);
  } else {
    static const char kLetters[] = "??VDIWEFS";
    // Priority 4 (INFO) gives 'I'; priorities outside 0 to 8 print '?'.
    char letter = (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
    fprintf(stderr, "%c/%s: %s\n", letter, tag, text);
  }
  return n < 0 ? 0 : n;
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = emit(0, prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

extern "C" int __t_android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = emit(1, prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

extern "C" void platform_log_set_hook(platform_log_hook_fn hook) { g_hook.store(hook); }
