/*
 * Formats failure messages for the comparisons: describe adds image, channel, row and column to a
 * flat index for NCHW and NHWC shapes, and number prints values.
 */
#include "compare.h"

#include <cinttypes>
#include <cstdio>

namespace testsupport {
namespace detail {

std::string describe(size_t index, const where& at) {
  std::string s = "index " + std::to_string(index);
  const shape4& d = at.shape;
  if ((at.layout != kNCHW && at.layout != kNHWC) || index >= d.count()) return s;
  size_t i = index;
  int b, k, y, x;
  // NCHW peels x, y, c, then n: with c 2, h 3, w 4, index 17 gives x 1, y 1, c 1, n 0.
  if (at.layout == kNCHW) {
    x = int(i % d.w), i /= d.w;
    y = int(i % d.h), i /= d.h;
    k = int(i % d.c), b = int(i / d.c);
  } else {
    k = int(i % d.c), i /= d.c;
    x = int(i % d.w), i /= d.w;
    y = int(i % d.h), b = int(i / d.h);
  }
  return s + " (n " + std::to_string(b) + ", c " + std::to_string(k) + ", y " + std::to_string(y) + ", x " +
         std::to_string(x) + ")";
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string number(int64_t v) { return std::to_string(v); }

}  // namespace detail
}  // namespace testsupport
