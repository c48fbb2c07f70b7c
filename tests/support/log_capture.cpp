/*
 * Gathers every line the platform log hands to a file-local hook into one shared list guarded by a
 * mutex, so a LogCapture is only a handle on that global state. Construction empties the list and
 * passes the hook to platform_log_set_hook, destruction passes nullptr, and the queries lock the
 * mutex and scan the list.
 */
#include "log_capture.h"

#include <android/log.h>

#include <mutex>

namespace testsupport {
namespace {

std::mutex g_mutex;
std::vector<LogEntry> g_entries;

// Tag and text are copied into the entry's strings, so the caller's buffers need not outlive the
// call.
void hook(int source, int prio, const char* tag, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.push_back({source, prio, tag, text});
}

}  // namespace

LogCapture::LogCapture() {
  clear();
  platform_log_set_hook(hook);
}

LogCapture::~LogCapture() { platform_log_set_hook(nullptr); }

const std::vector<LogEntry>& LogCapture::entries() const { return g_entries; }

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.clear();
}

// A negative prio matches every priority, and an empty needle matches every line because find of
// an empty string returns 0.
int LogCapture::count(const std::string& needle, int prio) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const auto& e : g_entries)
    if ((prio < 0 || e.prio == prio) && e.text.find(needle) != std::string::npos) ++n;
  return n;
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out;
  for (const auto& e : g_entries)
    out += std::to_string(e.prio) + " " + e.tag + " " + e.text + "\n";
  return out;
}

}  // namespace testsupport
