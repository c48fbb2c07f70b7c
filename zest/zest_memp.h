// First-fit memory pool over one block, and the workspace allocator that
// takes host buffers from the workspace's pool or the heap.
#pragma once

#include <cstdint>

struct _workspace_;

// Header in front of every cell; payloads follow it and are 32-byte aligned.
struct zest_memp_cell {
  uint32_t size;  // payload bytes; ZEST_MEMP_END marks the end sentinel
  uint32_t used;  // 1 while handed out
  uint8_t reserved[24];
};
static_assert(sizeof(zest_memp_cell) == 32, "cell header is 32 bytes");

constexpr uint32_t ZEST_MEMP_END = 0xFFFFFFFFu;

struct zest_memp {
  uint8_t* base;               // the block (the caller's or our own)
  zest_memp_cell* pCellHeader;  // first cell; NULL while the pool is unusable
  int32_t owns;                // 1 when the pool allocated `base` itself

  // Builds the pool over `buf`, or over a self-allocated block of `size`
  // bytes when `buf` is NULL.
  zest_memp(uint8_t* buf, int32_t size);
  ~zest_memp();
  zest_memp(const zest_memp&) = delete;
  zest_memp& operator=(const zest_memp&) = delete;

  // A 32-byte aligned payload of at least dwSize bytes, or NULL.
  void* just_alloc(int32_t dwSize);
  // Returns a payload of this pool; anything else is refused with a log line.
  void just_free(void* ptr);
};

// Host allocations of the engine: the workspace's pool when it has one,
// otherwise the heap. A NULL workspace gives NULL / does nothing.
void* ws_malloc(_workspace_* ws, int size);
// As ws_malloc; heap sizes are rounded up to a multiple of 32.
void* ws_malloc_round32(_workspace_* ws, int size);
void ws_free(_workspace_* ws, void* ptr);
