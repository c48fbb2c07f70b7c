// Eight-lane vectors of the compiler's generic vector extension: one 256-bit
// register on an x86 host with AVX2, two NEON registers on ARM. The packed
// convolutions use them for their multiply-accumulate, where 128-bit NEON
// through SIMDe on the host would halve the throughput.
#pragma once

#include <cstdint>
#include <cstring>

typedef float qv8f __attribute__((vector_size(32)));
typedef int32_t qv8i __attribute__((vector_size(32)));
typedef uint32_t qv8u __attribute__((vector_size(32)));

inline qv8f qv8f_load(const float* p) {
  qv8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void qv8f_store(float* p, qv8f v) { std::memcpy(p, &v, sizeof v); }

// Accumulators are unsigned so that their sums wrap as the int32 sums of the
// requantisation pipeline do.
inline qv8u qv8u_load(const int32_t* p) {
  qv8u v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void qv8u_store(int32_t* p, qv8u v) { std::memcpy(p, &v, sizeof v); }

// Exact for the integer-valued floats below 2^24 the kernels produce.
inline qv8u qv8u_from_f(qv8f v) { return (qv8u) __builtin_convertvector(v, qv8i); }
