/*
 * Prints shape4 as n x c x h x w and maps a four-index position to a flat offset for each layout
 * code.
 */
#include "ref_layout.h"

namespace testsupport {

std::ostream& operator<<(std::ostream& os, const shape4& s) {
  return os << s.n << "x" << s.c << "x" << s.h << "x" << s.w;
}

int64_t layout_offset(int layout, const shape4& s, int b, int k, int y, int x) {
  // The sizes are widened to 64 bits, so the int indices are promoted and large tensors do not
  // overflow int arithmetic.
  const int64_t n = s.n, c = s.c, h = s.h, w = s.w;
  switch (layout) {
    case kNCHW:
    case kIndexNCHW:
      return ((b * c + k) * h + y) * w + x;
    case kNHWC:
    case kIndexNHWC:
      return ((b * h + y) * w + x) * c + k;
    case kHWCN:
      return ((y * w + x) * c + k) * n + b;
    case kCHWN:
      return ((k * h + y) * w + x) * n + b;
  }
  return -1;
}

}  // namespace testsupport
