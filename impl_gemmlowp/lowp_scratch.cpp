/*
 * Keeps one 64-byte-aligned block per thread and replaces it with a larger one only when a request
 * exceeds it, so a pointer stays usable until the same thread asks for more; growth keeps no old
 * contents, and the block is freed at thread exit.
 */
#include "lowp_scratch.h"

#include <cstdlib>

namespace {

struct scratch_block {
  void* data = nullptr;
  size_t size = 0;
  ~scratch_block() { std::free(data); }
};

thread_local scratch_block t_scratch;

}  // namespace

void* lowp_thread_scratch(size_t bytes) {
  if (bytes <= t_scratch.size) return t_scratch.data;
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128; a
  // request near SIZE_MAX wraps below `bytes` and is refused.
  const size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded < bytes) return nullptr;
  void* grown = std::aligned_alloc(64, rounded);
  if (!grown) return nullptr;
  std::free(t_scratch.data);
  t_scratch.data = grown;
  t_scratch.size = rounded;
  return grown;
}
