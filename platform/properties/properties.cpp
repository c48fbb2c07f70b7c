/*
 * Keeps properties in one process-wide map guarded by a single mutex. Reads fall back to the
 * caller's default, and every value copied out is cut to fit PROPERTY_VALUE_MAX with its
 * terminator.
 */
#include <cutils/properties.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;

std::map<std::string, std::string>& store() {
  static std::map<std::string, std::string> values;
  return values;
}

int copy_out(char* value, const char* text) {
  // At most PROPERTY_VALUE_MAX - 1 bytes are copied, so the terminator always fits; a null text
  // gives an empty string and a length of 0.
  size_t n = text ? strnlen(text, PROPERTY_VALUE_MAX - 1) : 0;
  if (n) memcpy(value, text, n);
  value[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  if (!value) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (key) {
    auto it = store().find(key);
    if (it != store().end()) return copy_out(value, it->second.c_str());
  }
  return copy_out(value, default_value);
}

extern "C" int property_set(const char* key, const char* value) {
  if (!key || !*key) return -1;
  if (!value) value = "";
  // A value of 92 bytes or more is rejected, because it could not be read back whole with its
  // terminator.
  if (strnlen(value, PROPERTY_VALUE_MAX) >= PROPERTY_VALUE_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  store()[key] = value;
  return 0;
}

extern "C" void property_store_clear(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  store().clear();
}
