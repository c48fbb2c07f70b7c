// The NEON stand-in's replacements for the quantised kernels' intrinsics,
// lane by lane against the instructions' plain definitions; built once with
// the host flags the kernels get and once with the portable versions.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "zest_neon.h"

// Each build checks the versions it is named for (tests/zest/CMakeLists.txt).
#if defined(ZEST_NEON_MAP_PORTABLE) && (defined(__SSE4_1__) || defined(ZEST_HAVE_X86_MLAL4))
#error "the portable build compiles the SSE4.1 versions"
#endif
#if defined(ZEST_NEON_MAP_HOST_FLAGS) && !defined(ZEST_HAVE_X86_MLAL4)
#error "the host build compiles the portable versions"
#endif

namespace {

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

int32_t ref_qrdmulh(int32_t a, int32_t b) {
  if (a == INT32_MIN && b == INT32_MIN) return INT32_MAX;
  return static_cast<int32_t>((static_cast<int64_t>(a) * b + (int64_t{1} << 30)) >> 31);
}

// The count is b's signed low byte; a right shift rounds half up, exactly.
int32_t ref_rshl(int32_t a, int32_t b) {
  const int n = static_cast<int8_t>(b & 0xff);
  if (n >= 32 || n <= -33) return 0;
  if (n >= 0) return wrap32(static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(a)) << n));
  return static_cast<int32_t>((static_cast<int64_t>(a) + (int64_t{1} << (-n - 1))) >> -n);
}

const int16_t kEdge16[] = {INT16_MIN, INT16_MIN + 1, -256, -1, 0, 1, 255, INT16_MAX - 1, INT16_MAX};
const int32_t kEdge32[] = {INT32_MIN, INT32_MIN + 1, -(1 << 30),    -65536,   -3, -1, 0, 1,
                           2,         1 << 30,       INT32_MAX - 1, INT32_MAX};

// Operand sets: every edge value in every lane beside random lanes, then
// plain random registers.
template <typename T, int N>
std::vector<std::vector<T>> lane_sets(const T* edge, int n_edge, std::mt19937& rng, int n_random) {
  std::uniform_int_distribution<int64_t> any(INT64_C(-0x80000000) >> (32 - 8 * sizeof(T)),
                                             (INT64_C(0x80000000) >> (32 - 8 * sizeof(T))) - 1);
  std::vector<std::vector<T>> sets;
  for (int e = 0; e < n_edge; ++e) {
    for (int lane = 0; lane < N; ++lane) {
      std::vector<T> v(N);
      for (auto& x : v) x = static_cast<T>(any(rng));
      v[lane] = edge[e];
      sets.push_back(v);
    }
    sets.push_back(std::vector<T>(N, edge[e]));
  }
  for (int r = 0; r < n_random; ++r) {
    std::vector<T> v(N);
    for (auto& x : v) x = static_cast<T>(any(rng));
    sets.push_back(v);
  }
  return sets;
}

std::vector<std::vector<int16_t>> sets16(std::mt19937& rng, int n) {
  return lane_sets<int16_t, 8>(kEdge16, sizeof kEdge16 / sizeof kEdge16[0], rng, n);
}
std::vector<std::vector<int32_t>> sets32(std::mt19937& rng, int n) {
  return lane_sets<int32_t, 4>(kEdge32, sizeof kEdge32 / sizeof kEdge32[0], rng, n);
}

void expect_lanes(int32x4_t got, const int32_t (&want)[4], const char* what) {
  int32_t g[4];
  vst1q_s32(g, got);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(g[i], want[i]) << what << " lane " << i;
}

// Both lane forms for one constant lane of the weight register.
template <int L>
void check_lane(const int32_t* acc, const int16_t* a, const int16_t* v) {
  int32_t want[4];
  for (int i = 0; i < 4; ++i) want[i] = wrap32(int64_t{acc[i]} + int64_t{a[i]} * v[L]);
  const int16x8_t vq = vld1q_s16(v);
  if (L < 4) {
    const int16x4_t vd = vget_low_s16(vq);
    expect_lanes(vmlal_lane_s16(vld1q_s32(acc), vld1_s16(a), vd, L & 3), want, "vmlal_lane_s16");
  }
  expect_lanes(vmlal_laneq_s16(vld1q_s32(acc), vld1_s16(a), vq, L), want, "vmlal_laneq_s16");
}

template <int... L>
void check_lanes(std::integer_sequence<int, L...>, const int32_t* acc, const int16_t* a, const int16_t* v) {
  (check_lane<L>(acc, a, v), ...);
}

TEST(NeonMap, WideningMultiplyAccumulates) {
  std::mt19937 rng(26);
  const auto s16 = sets16(rng, 200);
  const auto s32 = sets32(rng, 20);
  std::uniform_int_distribution<size_t> pick(0, s16.size() - 1);
  for (const auto& acc32 : s32) {
    const int32_t* acc = acc32.data();
    for (size_t i = 0; i < s16.size(); ++i) {
      const int16_t* a = s16[i].data();
      const int16_t* b = s16[pick(rng)].data();
      int32_t lo[4], hi[4], n[4];
      for (int k = 0; k < 4; ++k) {
        lo[k] = wrap32(int64_t{acc[k]} + int64_t{a[k]} * b[k]);
        hi[k] = wrap32(int64_t{acc[k]} + int64_t{a[4 + k]} * b[4 + k]);
        n[k] = wrap32(int64_t{acc[k]} + int64_t{a[k]} * b[5]);
      }
      expect_lanes(vmlal_s16(vld1q_s32(acc), vld1_s16(a), vld1_s16(b)), lo, "vmlal_s16");
      expect_lanes(vmlal_high_s16(vld1q_s32(acc), vld1q_s16(a), vld1q_s16(b)), hi, "vmlal_high_s16");
      expect_lanes(vmlal_n_s16(vld1q_s32(acc), vld1_s16(a), b[5]), n, "vmlal_n_s16");
      // Four weight vectors (a's and b's halves) times the four values of
      // the next operand set: the pairs' sum may pass the int32 range.
      const int16_t* x = s16[(i + 1) % s16.size()].data();
      int32_t four[4];
      for (int k = 0; k < 4; ++k) {
        four[k] = wrap32(int64_t{acc[k]} + int64_t{a[k]} * x[0] + int64_t{a[4 + k]} * x[1] +
                         int64_t{b[k]} * x[2] + int64_t{b[4 + k]} * x[3]);
      }
      expect_lanes(zest_vmlal4_lane_s16(vld1q_s32(acc), vld1_s16(a), vld1_s16(a + 4), vld1_s16(b),
                                        vld1_s16(b + 4), vld1_s16(x)),
                   four, "zest_vmlal4_lane_s16");
      check_lanes(std::make_integer_sequence<int, 8>(), acc, a, b);
      if (HasFatalFailure()) return;
    }
  }
  // Every product at its largest: each pair sums to 2^31.
  const int16x4_t m = vdup_n_s16(INT16_MIN);
  for (int32_t e : kEdge32) {
    const int32_t want[4] = {e, e, e, e};  // + 4 * 2^30, modulo 2^32
    expect_lanes(zest_vmlal4_lane_s16(vdupq_n_s32(e), m, m, m, m, m), want, "zest_vmlal4_lane_s16");
  }
}

TEST(NeonMap, DoublingHighMultiply) {
  std::mt19937 rng(27);
  const auto s = sets32(rng, 2000);
  std::uniform_int_distribution<size_t> pick(0, s.size() - 1);
  auto check = [](const int32_t* a, const int32_t* b) {
    int32_t want[4];
    for (int k = 0; k < 4; ++k) want[k] = ref_qrdmulh(a[k], b[k]);
    expect_lanes(vqrdmulhq_s32(vld1q_s32(a), vld1q_s32(b)), want, "vqrdmulhq_s32");
  };
  for (const auto& a : s) {
    for (int r = 0; r < 8; ++r) check(a.data(), s[pick(rng)].data());
    // Every edge value against every edge value, in every lane.
    for (int32_t e : kEdge32) {
      const int32_t b[4] = {e, e, e, e};
      check(a.data(), b);
    }
    if (HasFatalFailure()) return;
  }
}

// The 32-bit multiply-accumulate wraps modulo 2^32, as the instruction does
// (the relu's requantisation sums rely on it).
TEST(NeonMap, MultiplyAccumulateWraps) {
  std::mt19937 rng(31);
  const auto s = sets32(rng, 500);
  std::uniform_int_distribution<size_t> pick(0, s.size() - 1);
  for (const auto& acc : s) {
    const auto& a = s[pick(rng)];
    const auto& b = s[pick(rng)];
    int32_t want[4];
    for (int k = 0; k < 4; ++k) {
      want[k] = static_cast<int32_t>(static_cast<uint32_t>(acc[k]) +
                                     static_cast<uint32_t>(a[k]) * static_cast<uint32_t>(b[k]));
    }
    const uint32x4_t got =
        vmlaq_u32(vreinterpretq_u32_s32(vld1q_s32(acc.data())), vreinterpretq_u32_s32(vld1q_s32(a.data())),
                  vreinterpretq_u32_s32(vld1q_s32(b.data())));
    expect_lanes(vreinterpretq_s32_u32(got), want, "vmlaq_u32");
    if (HasFatalFailure()) return;
  }
}

TEST(NeonMap, RoundingShiftLeft) {
  std::mt19937 rng(28);
  const auto s = sets32(rng, 400);
  std::uniform_int_distribution<int32_t> high(INT32_MIN, INT32_MAX);
  for (const auto& a : s) {
    // Every count of the low byte, the other bits random, the lanes' counts
    // differing from each other.
    for (int n = -128; n < 128; ++n) {
      int32_t b[4], want[4];
      for (int k = 0; k < 4; ++k) {
        const int count = (n + 37 * k + 128) % 256 - 128;
        b[k] =
            static_cast<int32_t>((static_cast<uint32_t>(high(rng)) & ~0xffu) | static_cast<uint8_t>(count));
        want[k] = ref_rshl(a[k], b[k]);
      }
      expect_lanes(vrshlq_s32(vld1q_s32(a.data()), vld1q_s32(b)), want, "vrshlq_s32");
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
