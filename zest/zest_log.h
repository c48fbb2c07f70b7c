// Engine log, error codes, wall-clock seams and the scoped step timer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "zest_log_signature.h"

// ---- Log ------------------------------------------------------------------

enum zest_log_levels : int32_t {
  ZEST_LOG_DEBUG = 0,
  ZEST_LOG_INFO = 1,
  ZEST_LOG_WARNING = 2,
  ZEST_LOG_ERROR = 3,
};

typedef int (*zest_log_hook_fn)(const char* fmt, ...);

// Lowest level written (starts at ERROR). Lines are written only while the
// hook is non-NULL; the hook itself is never called.
extern int32_t zest_log_level;
extern zest_log_hook_fn zest_log_hook;

// Sets the threshold (anything outside 0..3 gives 3) and, when `hook` is
// non-NULL, the hook. Returns 0.
int zest_set_log(int level, zest_log_hook_fn hook);

// Formats one line and hands it to the platform log under "LOG_ZEST" with
// priority level + 3. short_form != 0 leaves out the source location.
void zest_log(int level, int short_form, const char* file, const char* func, int line,
              const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// The one way engine code logs. A source file names, once and after its
// includes, the source label its lines carry: the label the system's log is
// documented with (for example "zest/zest_mem_pool"), not the file's own name,
// so that renaming a file changes no log line:
//   ZEST_LOG_SOURCE("zest/zest_mem_pool");
// and then logs in the long form with ZLOG(level, fmt, ...), or without the
// source location with ZLOG_SHORT. Code that passes its own location to
// zest_log names its function with ZEST_FUNC, never __PRETTY_FUNCTION__,
// whose spelling depends on the compiler.
#define ZEST_LOG_SOURCE(label) [[maybe_unused]] static constexpr const char zest_log_source[] = label
#define ZLOG(level, fmt, ...) \
  zest_log((level), 0, zest_log_source, ZEST_FUNC, __LINE__, fmt, ##__VA_ARGS__)
#define ZLOG_SHORT(level, fmt, ...) \
  zest_log((level), 1, zest_log_source, ZEST_FUNC, __LINE__, fmt, ##__VA_ARGS__)

// ---- Error codes ------------------------------------------------------------
// 0xF0000000 | module << 12 | code: negative as int32, success is 0.

constexpr int32_t zest_error_code(uint32_t module, uint32_t code) {
  return static_cast<int32_t>(0xF0000000u | (module << 12) | (code & 0xFFFu));
}

constexpr int32_t ZEST_MODULE_CORE = 0;
constexpr int32_t ZEST_MODULE_COMMON = 5;
constexpr int32_t ZEST_MODULE_CL = 8;
constexpr int32_t ZEST_MODULE_COPT = 9;
constexpr int32_t ZEST_MODULE_QOPT = 0xA;
constexpr int32_t ZEST_MODULE_LOWP = 0xB;

constexpr int32_t ERR_CORE_PARAM = zest_error_code(ZEST_MODULE_CORE, 0x003);
constexpr int32_t ERR_CORE_NULL_ARG = zest_error_code(ZEST_MODULE_CORE, 0x018);
constexpr int32_t ERR_COMMON_PARAM = zest_error_code(ZEST_MODULE_COMMON, 0x003);
constexpr int32_t ERR_CL_SHAPE = zest_error_code(ZEST_MODULE_CL, 0x003);
constexpr int32_t ERR_CL_UNSUPPORTED = zest_error_code(ZEST_MODULE_CL, 0x004);
constexpr int32_t ERR_CL_MALLOC = zest_error_code(ZEST_MODULE_CL, 0x005);
constexpr int32_t ERR_CL_FILE = zest_error_code(ZEST_MODULE_CL, 0x00C);
constexpr int32_t ERR_CL_KERNEL = zest_error_code(ZEST_MODULE_CL, 0x012);
constexpr int32_t ERR_COPT_PARAM = zest_error_code(ZEST_MODULE_COPT, 0x003);
constexpr int32_t ERR_COPT_MALLOC = zest_error_code(ZEST_MODULE_COPT, 0x005);
constexpr int32_t ERR_QOPT_PARAM = zest_error_code(ZEST_MODULE_QOPT, 0x003);
constexpr int32_t ERR_QOPT_MALLOC = zest_error_code(ZEST_MODULE_QOPT, 0x005);
constexpr int32_t ERR_LOWP_PARAM = zest_error_code(ZEST_MODULE_LOWP, 0x003);

// ---- Clocks -----------------------------------------------------------------

// Wall-clock microseconds (gettimeofday seconds * 1e6 + microseconds).
int64_t now_us();

// Test seams. NULL restores the real clock.
typedef int64_t (*zest_us_clock_fn)();
void zest_set_us_clock(zest_us_clock_fn fn);
// Fills the broken-down local time of "now"; returns false when unavailable.
typedef bool (*zest_calendar_fn)(struct tm* out);
void zest_set_calendar_clock(zest_calendar_fn fn);

// ---- Step timer ---------------------------------------------------------------

// Scoped wall-clock timer: logs "<name> cost: <seconds> s" at DEBUG when it
// goes out of scope.
struct timeProfier {
  int64_t start;
  int64_t end;
  std::string name;

  explicit timeProfier(const std::string& step_name);
  ~timeProfier();
  timeProfier(const timeProfier&) = delete;
  timeProfier& operator=(const timeProfier&) = delete;
};
