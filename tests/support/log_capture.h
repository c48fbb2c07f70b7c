// Captures what the platform log functions receive while an instance lives.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct LogEntry {
  int source;  // 0 Android logging, 1 the maker's log library
  int prio;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogEntry>& entries() const;
  void clear();
  // Number of captured lines whose text contains `needle` (and has `prio`, when given).
  int count(const std::string& needle, int prio = -1) const;
  bool contains(const std::string& needle, int prio = -1) const { return count(needle, prio) > 0; }
  std::string dump() const;
};

}  // namespace testsupport
