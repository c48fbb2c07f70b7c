// libFuzzer target for the selection-text readers and the string splitter.
// Build with clang: -fsanitize=fuzzer,address,undefined over the zest sources.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "impl_ids.h"
#include "workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static _workspace_* ws = new _workspace_();
  switch (data[0] % 4) {
    case 0:
      load_selection(ws, text);
      break;
    case 1:
      load_layer_threads(ws, text);
      break;
    case 2: {
      FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
      if (f) {
        load_selection_file(ws, f);
        fclose(f);
      }
      break;
    }
    default: {
      // First up to 3 bytes as the delimiter, the rest as the string.
      const size_t n = text.size() < 3 ? text.size() : (data[0] >> 2) % 4;
      std::vector<std::string> out;
      str_split(text.substr(n), out, text.substr(0, n));
      for (const std::string& t : out) {
        if (t.empty()) __builtin_trap();
      }
      break;
    }
  }
  if (ws->layer_impl.size() > 4096) ws->layer_impl.clear();
  if (ws->layer_threads.size() > 4096) ws->layer_threads.clear();
  return 0;
}
