/*
 * Carves one 32-byte aligned block into a chain of cells, each a 32-byte header followed by its
 * payload, and ends the chain with a sentinel header whose size is ZEST_MEMP_END. The constructor
 * lays out one free cell plus the sentinel, just_alloc walks the chain first-fit and splits cells,
 * and just_free finds the cell by walking and merges it with free neighbours. The ws_ functions
 * send a workspace's requests to its pool when it has one, otherwise to the heap. A pool whose
 * setup failed keeps pCellHeader NULL, so later calls log and return.
 */
#include "zest_memp.h"

#include <cstdint>
#include <cstdlib>

#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/zest_mem_pool");

namespace {

constexpr uintptr_t kAlign = 32;
constexpr int32_t kHeader = 32;

inline uint8_t* payload_of(zest_memp_cell* c) { return reinterpret_cast<uint8_t*>(c) + kHeader; }

inline zest_memp_cell* next_of(zest_memp_cell* c) {
  return reinterpret_cast<zest_memp_cell*>(payload_of(c) + c->size);
}

}  // namespace

zest_memp::zest_memp(uint8_t* buf, int32_t size) : base(nullptr), pCellHeader(nullptr), owns(0) {
  if (buf) {
    base = buf;
  } else {
    void* p = nullptr;
    if (size <= 0 || posix_memalign(&p, kAlign, static_cast<size_t>(size)) != 0) p = nullptr;
    base = static_cast<uint8_t*>(p);
    owns = base ? 1 : 0;
    if (!base) ZLOG(ZEST_LOG_ERROR, "[FATALERROR] zest_memp alloc failed.");
  }
  uintptr_t addr = reinterpret_cast<uintptr_t>(base);
  // Rounds up to the next multiple of 32, e.g. 0x1008 becomes 0x1020; a NULL base gives 0.
  uintptr_t aligned = (addr + kAlign - 1) & ~(kAlign - 1);
  if (aligned == 0) {
    ZLOG(ZEST_LOG_ERROR, "[FATALERROR] zest_memp alloc failed.");
    return;
  }
  // Bytes left after alignment, cut down to a multiple of 32: size 1000 with 24 bytes lost to
  // alignment gives 976, then 960.
  int64_t usable = (static_cast<int64_t>(size) - static_cast<int64_t>(aligned - addr)) & ~int64_t{31};
  if (usable - 64 <= 0) {
    ZLOG(ZEST_LOG_ERROR, "[FATALERROR] zest_memp: mSize is not large enough");
    return;
  }
  zest_memp_cell* first = reinterpret_cast<zest_memp_cell*>(aligned);
  // 64 covers the first header and the sentinel header, so with 960 usable bytes the payload is
  // 896 and the sentinel sits at aligned + 928.
  first->size = static_cast<uint32_t>(usable - 64);
  first->used = 0;
  zest_memp_cell* sentinel = reinterpret_cast<zest_memp_cell*>(aligned + usable - kHeader);
  sentinel->size = ZEST_MEMP_END;
  sentinel->used = 0;
  pCellHeader = first;
}

zest_memp::~zest_memp() {
  // A caller's buffer is left to the caller.
  if (owns == 1) free(base);
  base = nullptr;
  pCellHeader = nullptr;
}

void* zest_memp::just_alloc(int32_t dwSize) {
  // Sizes that are not positive or overflow when rounded up are refused:
  // they would make every cell "fit".
  if (dwSize <= 0 || dwSize > INT32_MAX - 31 || pCellHeader == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "dwSize = %d, pCellHeader = %p", dwSize, static_cast<void*>(pCellHeader));
    return nullptr;
  }
  const uint32_t need = (static_cast<uint32_t>(dwSize) + 31u) & ~31u;
  // Only the sentinel stops the walk.
  for (zest_memp_cell* c = pCellHeader;; c = next_of(c)) {
    if (c->size == ZEST_MEMP_END) {
      ZLOG(ZEST_LOG_ERROR, "ZEST Alloc failed.");
      return nullptr;
    }
    if (c->used || c->size < need) continue;
    // This counts the new header plus its payload; a split needs at least 64 so that the remainder
    // keeps a 32-byte payload. Cell 896, dwSize 70, need 96: remain 800, rest payload 768.
    uint32_t remain_plus_header = c->size - need;
    if (remain_plus_header >= 64) {
      zest_memp_cell* rest = reinterpret_cast<zest_memp_cell*>(payload_of(c) + need);
      rest->size = remain_plus_header - kHeader;
      rest->used = 0;
      c->size = need;
    }
    c->used = 1;
    return payload_of(c);
  }
}

void zest_memp::just_free(void* ptr) {
  if (ptr == nullptr || pCellHeader == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "ptr = %p, pCellHeader = %p", ptr, static_cast<void*>(pCellHeader));
    return;
  }
  zest_memp_cell* prev = nullptr;
  zest_memp_cell* c = pCellHeader;
  // prev is kept so that a free cell before c can absorb it.
  while (c->size != ZEST_MEMP_END && payload_of(c) != ptr) {
    prev = c;
    c = next_of(c);
  }
  // A foreign pointer, or one freed before (and possibly merged away),
  // changes nothing.
  if (c->size == ZEST_MEMP_END || !c->used) {
    ZLOG(ZEST_LOG_ERROR, "ptr = %p is not a live block of this pool, pCellHeader = %p", ptr,
              static_cast<void*>(pCellHeader));
    return;
  }
  c->used = 0;
  zest_memp_cell* next = next_of(c);
  // Merging forward first lets the backward merge take in both cells at once.
  if (next->size != ZEST_MEMP_END && !next->used) c->size += kHeader + next->size;
  if (prev && !prev->used) prev->size += kHeader + c->size;
}

void* ws_malloc(_workspace_* ws, int size) {
  if (ws == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "ws_malloc: workspace is NULL, size = %d", size);
    return nullptr;
  }
  if (ws->memp) return ws->memp->just_alloc(size);
  if (size < 0) {
    ZLOG(ZEST_LOG_ERROR, "ws_malloc: size = %d", size);
    return nullptr;
  }
  void* p = malloc(static_cast<size_t>(size));
  if (!p) ZLOG(ZEST_LOG_ERROR, "ws_malloc failed, size = %d", size);
  return p;
}

void* ws_malloc_round32(_workspace_* ws, int size) {
  if (ws == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "ws_malloc_round32: workspace is NULL, size = %d", size);
    return nullptr;
  }
  if (ws->memp) return ws->memp->just_alloc(size);
  if (size < 0) {
    ZLOG(ZEST_LOG_ERROR, "ws_malloc_round32: size = %d", size);
    return nullptr;
  }
  // For example, 33 becomes 64.
  size_t rounded = (static_cast<size_t>(size) + 31u) & ~size_t{31};
  void* p = malloc(rounded);
  if (!p) ZLOG(ZEST_LOG_ERROR, "ws_malloc_round32 failed, size = %d", size);
  return p;
}

void ws_free(_workspace_* ws, void* ptr) {
  if (ws == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "ws_free: workspace is NULL, ptr = %p", ptr);
    return;
  }
  if (ws->memp) {
    ws->memp->just_free(ptr);
  } else {
    free(ptr);
  }
}
