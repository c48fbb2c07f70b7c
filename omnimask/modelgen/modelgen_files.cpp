/*
 * Reads and writes whole binary files through C stdio for the model-data generators.
 */
#include "modelgen_files.h"

#include <cstdio>

bool modelgen_write_file(const char* tool, const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "%s: cannot write %s\n", tool, path.c_str());
    return false;
  }
  const bool ok = std::fwrite(data, 1, size, f) == size;
  // fclose's result counts too, since buffered bytes may only reach the file there; the file is
  // closed whatever fwrite returned.
  return std::fclose(f) == 0 && ok;
}

bool modelgen_read_file(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  size_t n;
  out.clear();
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}
