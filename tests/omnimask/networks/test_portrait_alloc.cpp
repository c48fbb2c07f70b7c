// A portrait frame allocates nothing with operator new after the set-up
// pass: neither the runner nor, with the real backends, any layer. This
// program counts every operator new to check it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "portrait_fixture.h"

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

// Stand-ins that only give their output storage, as an implementation does.
int give(_vtensor_* out) { return out->u8_data(LAYOUT_NHWC, true) ? 0 : -1; }
int stub_data(const char*, _workspace_*, _vtensor_*, _vtensor_* out, _vtensor_*, float) { return give(out); }
int stub_conv(const char*, _workspace_*, _vtensor_*, _vtensor_* out, _vtensor_*, _vtensor_*,
              const opp_conv*) {
  return give(out);
}
int stub_unary(const char*, _workspace_*, _vtensor_*, _vtensor_* out) { return give(out); }
int stub_reluma(const char*, _workspace_*, _vtensor_*, _vtensor_* out, float) { return give(out); }
int stub_esum(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_* out) { return give(out); }
int stub_pool(const char*, _workspace_*, _vtensor_*, _vtensor_* out, _vtensor_*, const opp_pooling*) {
  return give(out);
}
int stub_interp(const char*, _workspace_*, _vtensor_*, _vtensor_* out, const opp_interp*) {
  return give(out);
}

void register_stubs(_workspace_* ws) {
  for (int32_t id : {PORTRAIT_FLOAT_IMPL, PORTRAIT_QUANT_IMPL}) {
    zest_register<OP_DATA>(ws, id, stub_data);
    zest_register<OP_CONV>(ws, id, stub_conv);
    zest_register<OP_RELU>(ws, id, stub_unary);
    zest_register<OP_RELUMA>(ws, id, stub_reluma);
    zest_register<OP_ESUM>(ws, id, stub_esum);
    zest_register<OP_MAXPOOLING>(ws, id, stub_pool);
    zest_register<OP_INTERP>(ws, id, stub_interp);
  }
}

long allocations_per_frames(portrait_handle& h, const std::vector<uint8_t>& rgb, int frames) {
  h.run(rgb);  // the first frame on this thread may set up per-thread state
  const long before = g_allocations.load();
  for (int i = 0; i < frames; ++i) impl_run(&h.ws);
  return g_allocations.load() - before;
}

TEST(PortraitAllocation, RunnerAllocatesNothingPerFrame) {
  for (zest_backend& b : zest_backends().backends) {
    if (b.id == PORTRAIT_QUANT_IMPL) b.registration = register_stubs;
  }
  {
    portrait_handle h;
    h.open(4);
    ASSERT_TRUE(h.ready);
    EXPECT_EQ(allocations_per_frames(h, portrait_frame(2, 5), 3), 0);
  }
  zest_backends() = zest_default_backends();
}

TEST(PortraitAllocation, BackendsAllocateNothingPerFrame) {
  portrait_handle h;
  h.open(2);  // the pool path, without oversubscribing a small machine
  if (!h.ready) GTEST_SKIP() << "float or quantised backend not built";
  EXPECT_EQ(allocations_per_frames(h, portrait_frame(2, 5), 3), 0);
  EXPECT_EQ(h.ws.status, 0);
}

}  // namespace
