// In-place re-ordering of tensor data between element layouts (codes of
// _vtensor_::layout), with the value re-encoding of max-pooling index tensors.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts the n*c*h*w elements at `data` from layout `from` to layout `to`.
// Supported: 1<->2, 3<->4, 1<->5, 1<->6, 2<->5, 2<->6, 6->5 (3 orders like 1,
// 4 like 2). c_in / w_in are the pooled input's channels and width for the
// index re-encoding between 3 and 4; h_in is unused.
// Returns true when the data is now in layout `to` (or nothing had to move);
// false after an ERROR line for an unsupported pair or a failed allocation,
// with the data unchanged.
template <typename T>
bool format_trans(int from, int to, T* data, int n, int c, int h, int w, int c_in, int h_in,
                  int w_in);

extern template bool format_trans<uint8_t>(int, int, uint8_t*, int, int, int, int, int, int, int);
extern template bool format_trans<float>(int, int, float*, int, int, int, int, int, int, int);
extern template bool format_trans<uint16_t>(int, int, uint16_t*, int, int, int, int, int, int, int);
extern template bool format_trans<int32_t>(int, int, int32_t*, int, int, int, int, int, int, int);

// Index of element (b, k, y, x) of an n,c,h,w tensor in layout code `layout`
// (1..6); -1 for a code without an element order.
int64_t layout_index(int layout, int n, int c, int h, int w, int b, int k, int y, int x);

// Test seam: the allocator of the temporary (NULL restores malloc).
typedef void* (*format_trans_alloc_fn)(size_t bytes);
void format_trans_set_alloc(format_trans_alloc_fn fn);
