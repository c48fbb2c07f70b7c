// File reading and writing of the model-data generators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes the bytes; a file that cannot be opened is reported on stderr under `tool`.
bool modelgen_write_file(const char* tool, const std::string& path, const void* data, size_t size);

// The whole file; false where it cannot be opened.
bool modelgen_read_file(const std::string& path, std::vector<uint8_t>& out);
