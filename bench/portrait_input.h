// The portrait network's test input: a bright disc on a dark gradient, RGB.
#pragma once

#include <cstdint>
#include <vector>

#include "portrait_graph.h"

namespace bench {

inline std::vector<uint8_t> portrait_test_frame() {
  const int n = PORTRAIT_INPUT_SIZE;
  std::vector<uint8_t> rgb(static_cast<size_t>(n) * n * 3);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const bool subject = (y - 70) * (y - 70) + (x - 64) * (x - 64) < 40 * 40;
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<size_t>(y) * n + x) * 3 + c] =
            static_cast<uint8_t>(subject ? 200 - 20 * c : (x + y) / 3);
    }
  }
  return rgb;
}

}  // namespace bench
