/*
 * Moves a 4-D tensor's elements in place from one layout code to another: it gathers them by
 * per-layout strides into a temporary, then copies the temporary back. It can also re-encode index
 * values stored under codes 3 and 4. layout_index gives one element's offset under the same
 * strides, and format_trans_set_alloc replaces malloc for the temporary.
 */
#include "format_trans.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "zest_log.h"

ZEST_LOG_SOURCE("zest/zest_helpers");

namespace {

format_trans_alloc_fn g_alloc = nullptr;

void* alloc_temp(size_t bytes) { return g_alloc ? g_alloc(bytes) : std::malloc(bytes); }

// Element order of a layout code: 1 planar, 2 interleaved, 5, 6 weights.
int order_of(int layout) {
  switch (layout) {
    case 1:
    case 3:
      return 1;
    case 2:
    case 4:
      return 2;
    case 5:
      return 5;
    case 6:
      return 6;
    default:
      return 0;
  }
}

bool pair_supported(int from, int to) {
  // A pair is encoded as from * 10 + to, so 3 -> 4 is 34. Every code in these pairs has a nonzero
  // order, so strides_of never returns its zero default for them.
  switch (from * 10 + to) {
    case 12: case 21: case 34: case 43: case 15: case 51: case 16:
    case 61: case 52: case 65: case 25: case 62: case 26:
      return true;
    default:
      return false;
  }
}

struct strides {
  int64_t b, k, y, x;
};

strides strides_of(int order, int64_t n, int64_t c, int64_t h, int64_t w) {
  switch (order) {
    case 1:
      // From slowest to fastest, order 1 runs batch, channel, y, x and order 2 runs batch, y, x,
      // channel. Order 5 runs y, x, channel, batch, and order 6 runs channel, y, x, batch.
      return {c * h * w, h * w, w, 1};
    case 2:
      return {h * w * c, 1, w * c, c};
    case 5:
      return {1, n, w * c * n, c * n};
    case 6:
      return {1, h * w * n, w * n, n};
    default:
      return {0, 0, 0, 0};
  }
}

// Index values as 32-bit integers: floats truncated toward zero (saturating,
// NaN as 0), narrow types read as stored.
template <typename T>
int64_t index_value(T v) {
  if constexpr (std::is_floating_point<T>::value) {
    if (std::isnan(v)) return 0;
    // The float constant rounds to 2^31, so values at or above it saturate.
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
  } else {
    return static_cast<int64_t>(v);
  }
}

// Back to the element type: int32 arithmetic wraps, narrow types keep the
// low bits.
template <typename T>
T index_store(int64_t r) {
  const int32_t r32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r)));
  if constexpr (std::is_floating_point<T>::value) {
    return static_cast<T>(r32);
  } else {
    return static_cast<T>(static_cast<uint32_t>(r32));
  }
}

template <typename T>
void reencode_planar_to_interleaved(T* data, int64_t planes, int64_t plane_size, int64_t c_in) {
  // Every plane p is channel p mod c_in of its image, for all images.
  for (int64_t p = 0; p < planes; ++p) {
    // For example, with c_in = 3, plane 4 is channel 1, so a stored 5 becomes 5 * 3 + 1 = 16. The
    // multiply is done in uint32 and wraps.
    const int64_t j = p % c_in;
    T* d = data + p * plane_size;
    for (int64_t i = 0; i < plane_size; ++i) {
      const int32_t v = static_cast<int32_t>(index_value(d[i]));
      d[i] = index_store<T>(static_cast<int64_t>(static_cast<int32_t>(
          static_cast<uint32_t>(v) * static_cast<uint32_t>(c_in) + static_cast<uint32_t>(j))));
    }
  }
}

template <typename T>
void reencode_interleaved_to_planar(T* data, int64_t count, int64_t c_in, int64_t w_in) {
  const int64_t row = w_in * c_in;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t v = static_cast<int32_t>(index_value(data[i]));
    // This inverts the planar encoding except for the channel, which is dropped. With w_in = 4 and
    // c_in = 3 a row is 12, so 16 becomes 4 * 1 + 4 / 3 = 5. Negative values divide toward zero.
    data[i] = index_store<T>(w_in * (v / row) + (v % row) / c_in);
  }
}

}  // namespace

int64_t layout_index(int layout, int n, int c, int h, int w, int b, int k, int y, int x) {
  const int order = order_of(layout);
  if (order == 0) return -1;
  const strides s = strides_of(order, n, c, h, w);
  return b * s.b + k * s.k + y * s.y + x * s.x;
}

void format_trans_set_alloc(format_trans_alloc_fn fn) { g_alloc = fn; }

template <typename T>
bool format_trans(int from, int to, T* data, int n, int c, int h, int w, int c_in, int /*h_in*/,
                  int w_in) {
  // Equal codes return true before the pair check, so any code is accepted when nothing changes.
  if (from == to) return true;
  if (!pair_supported(from, to)) {
    ZLOG(ZEST_LOG_ERROR, "[LIBZEST ERR] format_trans error: (%d->%d)", from, to);
    return false;
  }
  // An empty shape or null data counts as done: nothing moves and the call returns true.
  if (n <= 0 || c <= 0 || h <= 0 || w <= 0 || data == nullptr) return true;
  // The data hold n*c*h*w elements: a shape whose count or bytes overflow
  // cannot describe them, and a wrapped count would size the temporary.
  int64_t count = 0;
  // Each factor is an int product taken in 64 bits and so cannot overflow. Only their product is
  // checked, and then the byte size against SIZE_MAX.
  if (__builtin_mul_overflow(static_cast<int64_t>(n) * c, static_cast<int64_t>(h) * w, &count) ||
      static_cast<uint64_t>(count) > SIZE_MAX / sizeof(T)) {
    ZLOG(ZEST_LOG_ERROR, "[LIBZEST ERR] format_trans (%d->%d): shape %d x %d x %d x %d is too large", from,
              to, n, c, h, w);
    return false;
  }
  const int fo = order_of(from);
  const int to_order = order_of(to);
  const bool index_pair = (from == 3 && to == 4) || (from == 4 && to == 3);
  bool reencode = index_pair;
  if (index_pair && (c_in <= 0 || w_in <= 0)) {
    // Without the pooled input's shape the values cannot be re-encoded.
    ZLOG(ZEST_LOG_WARNING, "format_trans (%d->%d): c_in = %d, w_in = %d, index values kept", from, to, c_in,
              w_in);
    reencode = false;
  }
  // When h = w = 1, the planar and interleaved orders both put (b, k) at offset b * c + k, so no
  // copy and no temporary is needed. Weight orders never take this path.
  const bool trivial = fo != to_order && ((fo == 1 && to_order == 2) || (fo == 2 && to_order == 1)) &&
                       h == 1 && w == 1;
  T* tmp = nullptr;
  if (!trivial) {
    // The temporary is taken before any re-encoding, so a failed allocation returns false with the
    // data unchanged.
    tmp = static_cast<T*>(alloc_temp(static_cast<size_t>(count) * sizeof(T)));
    if (tmp == nullptr) {
      ZLOG(ZEST_LOG_ERROR, "[LIBZEST ERR] format_trans (%d->%d): alloc of %lld elements failed", from, to,
                static_cast<long long>(count));
      return false;
    }
  }
  if (reencode) {
    if (from == 3)
      reencode_planar_to_interleaved(data, static_cast<int64_t>(n) * c, static_cast<int64_t>(h) * w,
                                     c_in);
    else
      reencode_interleaved_to_planar(data, count, c_in, w_in);
  }
  // A trivial move has already re-encoded its index values above.
  if (trivial) return true;
  const strides s = strides_of(fo, n, c, h, w);
  const strides d = strides_of(to_order, n, c, h, w);
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k = 0; k < c; ++k)
      for (int64_t y = 0; y < h; ++y) {
        const T* src = data + b * s.b + k * s.k + y * s.y;
        T* dst = tmp + b * d.b + k * d.k + y * d.y;
        // Each element is read at its source strides and written at its destination strides,
        // visiting b, k, y, x in that nesting.
        for (int64_t x = 0; x < w; ++x) dst[x * d.x] = src[x * s.x];
      }
  std::memcpy(data, tmp, static_cast<size_t>(count) * sizeof(T));
  std::free(tmp);
  return true;
}

template bool format_trans<uint8_t>(int, int, uint8_t*, int, int, int, int, int, int, int);
template bool format_trans<float>(int, int, float*, int, int, int, int, int, int, int);
template bool format_trans<uint16_t>(int, int, uint16_t*, int, int, int, int, int, int, int);
template bool format_trans<int32_t>(int, int, int32_t*, int, int, int, int, int, int, int);
