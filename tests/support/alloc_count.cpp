/*
 * Replaces every global operator new and delete so a test can read how many allocations happened:
 * each new form, plain, array or nothrow, adds one to a shared relaxed atomic counter and takes
 * memory from malloc, and each delete form hands it to free. The array form forwards to the plain
 * one, so it counts once.
 */
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

// These replace the global operators, so pairing malloc with free is right;
// GCC cannot see that once the calls are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> g_allocations{0};

void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request becomes one byte, since malloc(0) may return null, which operator new
  // would turn into bad_alloc.
  return std::malloc(size ? size : 1);
}
}  // namespace

long testsupport::allocation_count() { return g_allocations.load(); }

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
