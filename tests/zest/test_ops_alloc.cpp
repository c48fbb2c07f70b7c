// The per-layer path of the front end must not allocate: a portrait network
// makes hundreds of these calls per frame. This program counts every
// operator new to check it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ops.h"
#include "vtensor.h"
#include "workspace.h"

// These replace the global operators, so pairing malloc with free is right;
// GCC cannot see that once the calls are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> g_allocations{0};

void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

int noop(const char*, _workspace_*, _vtensor_*, _vtensor_*) { return 0; }

TEST(OpsAllocation, RepeatedLayerCallsAllocateNothing) {
  _workspace_ ws;
  zest_register<OP_RELU>(&ws, 28, noop);
  ws.default_impl = 28;
  // Names well past any short-string buffer, one with its own implementation id.
  const std::string pinned = "backbone/stage3/block2/expand_conv/relu6_pinned";
  const std::string by_default = "backbone/stage3/block2/project_conv/relu6_default";
  ws.layer_impl[pinned] = 28;
  _vtensor_ in(&ws), out(&ws);

  // The first call of a layer creates its profile entry.
  ASSERT_EQ(ops_relu(pinned.c_str(), &ws, &in, &out), 0);
  ASSERT_EQ(ops_relu(by_default.c_str(), &ws, &in, &out), 0);

  const long before = g_allocations.load();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ops_relu(pinned.c_str(), &ws, &in, &out), 0);
    ASSERT_EQ(ops_relu(by_default.c_str(), &ws, &in, &out), 0);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
