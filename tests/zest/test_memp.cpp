/*
 * Tests zest_memp, a first-fit pool that carves one block into 32-byte-aligned cells, each a
 * 32-byte header (payload size, used flag) followed by its payload, and ends the chain with a
 * header whose size is ZEST_MEMP_END in the last 32 bytes. walk reads the chain from pCellHeader
 * and checks its invariants, and Model replays the split and merge rules on a plain vector, so
 * random alloc and free sequences can be compared with the real chain cell for cell. Other tests
 * pin down construction sizes and alignment, when a cell is split, refusal of bad requests and
 * frees without touching the chain, coalescing, and ws_malloc's choice between the workspace's
 * pool and the heap.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "log_capture.h"
#include "workspace.h"
#include "zest_memp.h"

namespace {

// Mirrors the size and used fields of a header, as walk reads them.
struct Cell {
  uint32_t size;
  uint32_t used;
  bool operator==(const Cell& o) const { return size == o.size && used == o.used; }
};

// The chain as it stands in the block, checked for the structural
// invariants on the way; `end` is one past the usable area.
std::vector<Cell> walk(const zest_memp& p, const uint8_t* end) {
  std::vector<Cell> cells;
  const uint8_t* at = reinterpret_cast<const uint8_t*>(p.pCellHeader);
  bool prev_free = false;
  for (;;) {
    // Headers start on 32-byte boundaries, and each one must fit before end.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 32, 0u);
    if (at + 32 > end) {
      ADD_FAILURE() << "chain runs past the block";
      return cells;
    }
    const zest_memp_cell* c = reinterpret_cast<const zest_memp_cell*>(at);
    // The sentinel must sit exactly in the last 32 bytes of the usable area.
    if (c->size == ZEST_MEMP_END) {
      EXPECT_EQ(at + 32, end) << "sentinel not in the last 32 bytes";
      return cells;
    }
    EXPECT_EQ(c->size % 32, 0u);
    EXPECT_LE(c->used, 1u);
    // Free never leaves two free cells side by side, because it merges with both neighbours.
    EXPECT_FALSE(prev_free && !c->used) << "two neighbouring free cells";
    prev_free = !c->used;
    cells.push_back({c->size, c->used});
    // The next header follows right after this cell's payload.
    at += 32 + c->size;
  }
}

// An independent model of the first-fit pool over cells (offset implied).
struct Model {
  std::vector<Cell> cells;
  // The model starts with one free cell the size of the usable area minus the first header and the
  // sentinel, for example 32 for a 96-byte block.
  explicit Model(uint32_t first) { cells.push_back({first, 0}); }

  int64_t alloc(int32_t size) {  // payload offset from the first header, or -1
    // Requests round up to a multiple of 32: 1 becomes 32 and 33 becomes 64.
    const uint32_t need = (static_cast<uint32_t>(size) + 31) / 32 * 32;
    uint32_t off = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      Cell& c = cells[i];
      if (!c.used && c.size >= need) {
        // A cell is split only when the rest can hold a header plus at least 32 bytes: a free 128
        // asked for 32 becomes 32 used, then a 64 free cell behind a new header; a free 64 asked
        // for 32 is handed out whole.
        if (c.size >= need + 64) {
          cells.insert(cells.begin() + i + 1, Cell{c.size - need - 32, 0});
          cells[i].size = need;
        }
        cells[i].used = 1;
        return off + 32;
      }
      off += 32 + c.size;
    }
    return -1;
  }
  // Merges with the following free cell before the preceding one, so index i still names the freed
  // cell during the first merge.
  void free_at(uint32_t payload_off) {
    uint32_t off = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (off + 32 == payload_off) {
        cells[i].used = 0;
        if (i + 1 < cells.size() && !cells[i + 1].used) {
          cells[i].size += 32 + cells[i + 1].size;
          cells.erase(cells.begin() + i + 1);
        }
        if (i > 0 && !cells[i - 1].used) {
          cells[i - 1].size += 32 + cells[i].size;
          cells.erase(cells.begin() + i);
        }
        return;
      }
      off += 32 + cells[i].size;
    }
    FAIL() << "model: no cell at " << payload_off;
  }
};

struct AlignedBlock {
  uint8_t* raw;
  uint8_t* p;
  AlignedBlock(size_t bytes, size_t misalign) {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 6000 + 7
    // becomes 6016.
    raw = static_cast<uint8_t*>(std::aligned_alloc(32, (bytes + misalign + 31) / 32 * 32));
    // A misalign of 7 puts p off the 32-byte grid, so the pool has to move its first header
    // forward, to p + 25.
    p = raw + misalign;
  }
  ~AlignedBlock() { std::free(raw); }
};

TEST(ZestMemp, RandomSequencesMatchTheModel) {
  for (uint32_t seed : {1u, 7u, 1234u, 99991u}) {
    SCOPED_TRACE(seed);
    for (size_t misalign : {0u, 7u}) {
      const int32_t size = 6000;
      AlignedBlock blk(size, misalign);
      zest_memp pool(blk.p, size);
      ASSERT_NE(pool.pCellHeader, nullptr);
      const uint8_t* first = reinterpret_cast<const uint8_t*>(pool.pCellHeader);
      // The usable area runs from the first header to the block's end, rounded down to 32: with
      // misalign 7, (6000 - 25) / 32 * 32 = 5952.
      const int64_t usable = (size - (first - blk.p)) / 32 * 32;
      const uint8_t* end = first + usable;
      Model model(static_cast<uint32_t>(usable - 64));

      std::mt19937 rng(seed);
      std::map<uint8_t*, std::pair<int32_t, uint8_t>> live;  // payload -> (size, fill)
      testsupport::LogCapture cap;
      for (int step = 0; step < 3000; ++step) {
        // Allocates in about 55% of the steps, and always when nothing is live, so the pool gets
        // both full and fragmented.
        const bool do_alloc = live.empty() || rng() % 100 < 55;
        if (do_alloc) {
          const int32_t n = 1 + static_cast<int32_t>(rng() % 300);
          // The model's answer and a snapshot of the chain are taken before the real call, so a
          // failed allocation can be checked for side effects.
          const int64_t want = model.alloc(n);
          const std::vector<Cell> before = walk(pool, end);
          uint8_t* got = static_cast<uint8_t*>(pool.just_alloc(n));
          if (want < 0) {
            ASSERT_EQ(got, nullptr);
            EXPECT_EQ(walk(pool, end), before) << "failed alloc changed the chain";
            continue;
          }
          // First fit is deterministic, so the pool must return exactly the model's offset.
          ASSERT_EQ(got, first + want);
          ASSERT_GE(got, blk.p);
          ASSERT_LE(got + n, end);
          // A random fill byte per payload lets a later free detect any overlap or stray write
          // into a live cell.
          const uint8_t fill = static_cast<uint8_t>(rng());
          std::memset(got, fill, static_cast<size_t>(n));
          live[got] = {n, fill};
        } else {
          auto it = live.begin();
          std::advance(it, rng() % live.size());
          // Payloads must be untouched by everything since they were handed out.
          for (int32_t i = 0; i < it->second.first; ++i) ASSERT_EQ(it->first[i], it->second.second);
          model.free_at(static_cast<uint32_t>(it->first - first));
          pool.just_free(it->first);
          live.erase(it);
        }
        // After every step the real chain must equal the model's cells.
        ASSERT_EQ(walk(pool, end), model.cells) << "step " << step;
      }
      for (auto& kv : live) pool.just_free(kv.first);
      // Freeing everything that is left must coalesce back into the single starting cell.
      EXPECT_EQ(walk(pool, end), (std::vector<Cell>{{static_cast<uint32_t>(usable - 64), 0}}));
    }
  }
}

TEST(ZestMemp, Construction) {
  struct Case {
    int32_t size;
    size_t misalign;
    bool usable;
    uint32_t first_size;  // when usable
    ptrdiff_t first_at;
  };
  // A pool needs at least a header, 32 bytes of payload and a sentinel in its aligned area: 96 at
  // offset 0 gives one 32-byte cell, 95 and 64 do not. With misalign 7 the area starts 25 bytes
  // in, so 121 works (96 left) and 120 fails (95, rounded to 64). For 1000, 975 rounds down to 960
  // by dropping 15, leaving 896 for the cell.
  const Case cases[] = {
      {96, 0, true, 32, 0},   {95, 0, false, 0, 0},  {64, 0, false, 0, 0}, {128, 7, true, 32, 25},
      {120, 7, false, 0, 0},  {121, 7, true, 32, 25}, {1000, 7, true, 1000 - 25 - 15 - 64, 25}, {-32, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "+" + std::to_string(c.misalign));
    // A non-positive size still gets a 32-byte block, so blk.p stays valid.
    AlignedBlock blk(c.size > 0 ? c.size : 32, c.misalign);
    testsupport::LogCapture cap;
    zest_memp pool(blk.p, c.size);
    EXPECT_EQ(pool.base, blk.p);
    // owns stays 0 when the caller supplies the block.
    EXPECT_EQ(pool.owns, 0);
    if (!c.usable) {
      EXPECT_EQ(pool.pCellHeader, nullptr);
      // An unusable pool logs one fatal line at priority 6, and each later just_alloc fails with
      // its own logged line.
      EXPECT_EQ(cap.count("[FATALERROR] zest_memp: mSize is not large enough", 6), 1) << cap.dump();
      cap.clear();
      EXPECT_EQ(pool.just_alloc(32), nullptr);
      EXPECT_TRUE(cap.contains("dwSize = 32, pCellHeader = (nil)", 6)) << cap.dump();
      continue;
    }
    ASSERT_NE(pool.pCellHeader, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(pool.pCellHeader) - blk.p, c.first_at);
    EXPECT_EQ(pool.pCellHeader->size, c.first_size);
    // A usable construction logs nothing.
    EXPECT_TRUE(cap.entries().empty()) << cap.dump();
  }
}

TEST(ZestMemp, OwnBlockIsAllocatedAlignedAndFreed) {
  // With a null base the pool allocates a 32-byte-aligned block of its own and records that it
  // owns it.
  zest_memp pool(nullptr, 4096);
  ASSERT_NE(pool.base, nullptr);
  EXPECT_EQ(pool.owns, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.base) % 32, 0u);
  // The whole usable payload, 4096 minus the first header and the sentinel, fits in one
  // allocation.
  void* p = pool.just_alloc(4096 - 64);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 4096 - 64);  // ASan: the whole cell lies in the block
  pool.just_free(p);
  // A self-owned block that cannot be allocated leaves the pool unusable.
  testsupport::LogCapture cap;
  zest_memp bad(nullptr, -1);
  EXPECT_EQ(bad.pCellHeader, nullptr);
  // The failed self-allocation is logged exactly twice.
  EXPECT_EQ(cap.count("[FATALERROR] zest_memp alloc failed.", 6), 2);
}

TEST(ZestMemp, SplitOnlyWhenTheRestHoldsACell) {
  // 192-byte block: one free cell of 128. Ask 32 -> split into 32 + free 64.
  AlignedBlock blk(192, 0);
  zest_memp pool(blk.p, 192);
  uint8_t* a = static_cast<uint8_t*>(pool.just_alloc(32));
  // The first payload follows the first header, and the 96-byte rest is split off as 32-byte
  // header plus 64 free.
  ASSERT_EQ(a, blk.p + 32);
  EXPECT_EQ(pool.pCellHeader->size, 32u);
  // The free rest has 64 bytes: asked 32 it is handed out whole.
  uint8_t* b = static_cast<uint8_t*>(pool.just_alloc(1));
  ASSERT_EQ(b, blk.p + 96);
  // The 64-byte rest was not split, because a 32-byte request would leave only a header and no
  // payload.
  EXPECT_EQ(reinterpret_cast<zest_memp_cell*>(blk.p + 64)->size, 64u);
  testsupport::LogCapture cap;
  // Nothing free is left, so the request fails with a logged line.
  EXPECT_EQ(pool.just_alloc(1), nullptr);
  EXPECT_TRUE(cap.contains("ZEST Alloc failed.", 6));
}

TEST(ZestMemp, BadRequestsLeaveTheChainIntact) {
  const int32_t size = 1024;
  AlignedBlock blk(size, 0);
  zest_memp pool(blk.p, size);
  const uint8_t* end = blk.p + size;
  uint8_t* a = static_cast<uint8_t*>(pool.just_alloc(64));
  uint8_t* b = static_cast<uint8_t*>(pool.just_alloc(64));
  uint8_t* c = static_cast<uint8_t*>(pool.just_alloc(64));
  ASSERT_TRUE(a && b && c);
  pool.just_free(b);
  // The chain is now 64 used, 64 free, 64 used, 672 free; every refused request below must leave
  // it exactly so.
  const std::vector<Cell> before = walk(pool, end);
  int foreign_int = 0;

  struct Alloc {
    int32_t size;
    const char* message;
  };
  // Zero, negative and INT32_MAX sizes are refused with the size in the message; INT32_MAX - 31
  // rounds without wrapping and fails only for lack of room, as does 2048.
  const Alloc allocs[] = {
      {0, "dwSize = 0, pCellHeader = 0x"},
      {-5, "dwSize = -5, pCellHeader = 0x"},
      {INT32_MIN, "dwSize = -2147483648"},
      {INT32_MAX, "dwSize = 2147483647"},
      {INT32_MAX - 31, "ZEST Alloc failed."},
      {2048, "ZEST Alloc failed."},
  };
  for (const Alloc& al : allocs) {
    SCOPED_TRACE(al.size);
    testsupport::LogCapture cap;
    EXPECT_EQ(pool.just_alloc(al.size), nullptr);
    EXPECT_EQ(cap.count(al.message, 6), 1) << cap.dump();
    EXPECT_EQ(walk(pool, end), before);
  }
  struct Free {
    void* ptr;
    const char* what;
  };
  // Only payload addresses of live cells are freed; null, foreign, interior, already freed, header
  // and end pointers are each refused with one line.
  const Free frees[] = {
      {nullptr, "ptr = (nil), pCellHeader = 0x"},
      {&foreign_int, "not a live block"},
      {a + 32, "not a live block"},            // inside a payload
      {b, "not a live block"},                 // freed before
      {blk.p, "not a live block"},             // a header, not a payload
      {const_cast<uint8_t*>(end), "not a live block"},
  };
  for (const Free& f : frees) {
    SCOPED_TRACE(f.what);
    testsupport::LogCapture cap;
    pool.just_free(f.ptr);
    EXPECT_EQ(cap.count(f.what, 6), 1) << cap.dump();
    EXPECT_EQ(walk(pool, end), before);
  }
  // A pointer merged away into its neighbour is refused as well.
  pool.just_free(a);  // a absorbs b
  const std::vector<Cell> merged = walk(pool, end);
  testsupport::LogCapture cap;
  // b now lies inside a's merged payload and is no longer a cell start.
  pool.just_free(b);
  EXPECT_TRUE(cap.contains("not a live block", 6));
  EXPECT_EQ(walk(pool, end), merged);
  pool.just_free(c);
  EXPECT_EQ(walk(pool, end), (std::vector<Cell>{{size - 64u, 0}}));
}

TEST(ZestMemp, FreeingMiddleFirstLastCoalescesToOneCell) {
  AlignedBlock blk(512, 0);
  zest_memp pool(blk.p, 512);
  void* p[3];
  // Each 40-byte request takes a 64-byte cell.
  for (auto& q : p) q = pool.just_alloc(40);
  pool.just_free(p[1]);
  pool.just_free(p[0]);
  pool.just_free(p[2]);
  // Freeing the middle cell merges nothing, freeing the first merges with it, and freeing the last
  // merges with both sides and the free rest.
  EXPECT_EQ(walk(pool, blk.p + 512), (std::vector<Cell>{{512 - 64u, 0}}));
}

TEST(ZestWsAlloc, RoutesToPoolOrHeap) {
  _workspace_ ws;
  // With no pool set, ws_malloc and ws_free go to the heap.
  ASSERT_EQ(ws.memp, nullptr);
  // Heap: round32 hands out at least the rounded size (ASan checks the writes).
  uint8_t* h = static_cast<uint8_t*>(ws_malloc_round32(&ws, 33));
  ASSERT_NE(h, nullptr);
  // round32 of 33 gives at least 64 bytes, so writing 64 stays inside the block.
  std::memset(h, 0, 64);
  ws_free(&ws, h);
  uint8_t* h2 = static_cast<uint8_t*>(ws_malloc(&ws, 33));
  ASSERT_NE(h2, nullptr);
  std::memset(h2, 0, 33);
  ws_free(&ws, h2);

  AlignedBlock blk(1024, 0);
  zest_memp pool(blk.p, 1024);
  ws.memp = &pool;
  uint8_t* a = static_cast<uint8_t*>(ws_malloc(&ws, 33));
  uint8_t* b = static_cast<uint8_t*>(ws_malloc_round32(&ws, 33));
  EXPECT_EQ(a, blk.p + 32);
  // The pool rounds 33 up to 64 for both calls, so b's payload starts one 32-byte header after a's
  // 64-byte cell.
  EXPECT_EQ(b, blk.p + 32 + 64 + 32);
  ws_free(&ws, a);
  ws_free(&ws, b);
  // Both frees coalesce back into one free cell of 1024 - 64.
  EXPECT_EQ(pool.pCellHeader->size, 1024u - 64u);
  EXPECT_EQ(pool.pCellHeader->used, 0u);
  // Detaches the stack pool so ws no longer points at it once the test's locals go out of scope.
  ws.memp = nullptr;
}

TEST(ZestWsAlloc, NullWorkspaceAndBadSizes) {
  testsupport::LogCapture cap;
  EXPECT_EQ(ws_malloc(nullptr, 16), nullptr);
  EXPECT_EQ(ws_malloc_round32(nullptr, 16), nullptr);
  int x = 0;
  ws_free(nullptr, &x);  // must not touch x
  // One line from each of the three calls.
  EXPECT_EQ(cap.count("workspace is NULL", 6), 3) << cap.dump();
  _workspace_ ws;
  cap.clear();
  EXPECT_EQ(ws_malloc(&ws, -1), nullptr);
  EXPECT_EQ(ws_malloc_round32(&ws, -1), nullptr);
  // Negative sizes are refused on both paths with the size in the message.
  EXPECT_EQ(cap.count("size = -1", 6), 2);
  // INT32_MAX rounded up does not wrap to a small request.
  void* big = ws_malloc_round32(&ws, INT32_MAX);
  ws_free(&ws, big);
}

}  // namespace
