// Tensor shapes and element orders as plain index arithmetic, independent of
// the engine's own layout code: the definition layout conversions and every
// reference below are checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace testsupport {

// Layout codes of the tensor record (vtensor.h), repeated so that this header
// stands alone.
constexpr int kNCHW = 1;
constexpr int kNHWC = 2;
constexpr int kIndexNCHW = 3;
constexpr int kIndexNHWC = 4;
constexpr int kHWCN = 5;
constexpr int kCHWN = 6;

struct shape4 {
  int n = 1, c = 1, h = 1, w = 1;
  size_t count() const { return size_t(n) * size_t(c) * size_t(h) * size_t(w); }
  bool operator==(const shape4& o) const { return n == o.n && c == o.c && h == o.h && w == o.w; }
};

std::ostream& operator<<(std::ostream& os, const shape4& s);

// Offset of element (b, k, y, x) of a tensor of shape `s` stored in `layout`
// (1..6); -1 for any other code.
int64_t layout_offset(int layout, const shape4& s, int b, int k, int y, int x);

// The same elements stored in layout `to` instead of `from`.
template <typename T>
std::vector<T> permute(const std::vector<T>& src, int from, int to, const shape4& s) {
  std::vector<T> out(src.size());
  for (int b = 0; b < s.n; ++b)
    for (int k = 0; k < s.c; ++k)
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
          out[layout_offset(to, s, b, k, y, x)] = src[layout_offset(from, s, b, k, y, x)];
  return out;
}

}  // namespace testsupport
