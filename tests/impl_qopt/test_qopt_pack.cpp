// The int16 weight packers against their element-wise index formulas. Inputs
// are sized exactly (the sanitizer build sees any read past the last filter)
// and outputs exactly to the stated block-rounded size, prefilled with a
// value no packer produces, so untouched and zeroed lanes both show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "qopt_pack.h"

namespace {

constexpr int16_t kUntouched = 0x5A5A;

std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  if (n > 0) v[0] = 0;
  if (n > 1) v[n - 1] = 255;
  return v;
}

int blocks(int n, int lanes) { return n > 0 ? (n + lanes - 1) / lanes : 0; }

struct Shape {
  int kw, kh, kc, out_c, zp;
};

// Whole blocks, one-vector steps with and without a scalar tail, tails
// alone, partial last blocks, nothing to pack; zero points at both ends. The
// 1x1 rows are the 1x1 kernels' (in_c values a filter).
const Shape kShapes[] = {
    {1, 1, 1, 8, 0},   {1, 1, 16, 8, 255}, {3, 3, 4, 16, 128}, {3, 3, 5, 13, 7},  {2, 1, 3, 24, 0},
    {5, 5, 3, 9, 255}, {1, 1, 33, 7, 1},   {1, 1, 32, 6, 200}, {3, 1, 16, 20, 3}, {1, 1, 40, 17, 64},
    {3, 3, 4, 0, 0},   {3, 3, 4, -2, 0},   {0, 3, 4, 8, 0},    {1, 1, 3, 8, 255}, {1, 1, 35, 16, 128},
    {1, 1, 17, 13, 4}, {1, 1, 48, 3, 255}, {1, 1, 0, 8, 0},    {1, 1, 5, 0, 0},
};

using InterleavePacker = void (*)(const uint8_t*, int16_t*, int, int, int, int, int16_t);

struct Interleaved {
  const char* name;
  InterleavePacker pack;
  int lanes;
  bool keeps_tail;  // lanes of missing filters left as they were, else 0
};

TEST(QoptPack, InterleavedFormsFollowTheirIndexFormula) {
  const Interleaved packers[] = {
      {"n8", qopt_pack_weights_n8, 8, true},
      {"n4", qopt_pack_weights_n4, 4, false},
      {"n16", qopt_pack_weights_n16, 16, false},
  };
  for (const Interleaved& p : packers) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(testing::Message() << p.name << " kw " << s.kw << " kh " << s.kh << " kc " << s.kc
                                      << " out_c " << s.out_c << " zp " << s.zp);
      const int taps = s.kw > 0 ? s.kw * s.kh : 0;
      const int K = taps * s.kc;
      const auto w = random_bytes(static_cast<std::size_t>(std::max(s.out_c, 0) * K), 11u + s.out_c);
      const std::size_t size = static_cast<std::size_t>(blocks(s.out_c, p.lanes)) * p.lanes * K;
      std::vector<int16_t> want(size, kUntouched);
      for (int b = 0; b < blocks(s.out_c, p.lanes); ++b)
        for (int t = 0; t < taps; ++t)
          for (int ic = 0; ic < s.kc; ++ic)
            for (int j = 0; j < p.lanes; ++j) {
              const int oc = p.lanes * b + j;
              int16_t& v = want[((b * taps + t) * s.kc + ic) * p.lanes + j];
              if (oc < s.out_c)
                v = static_cast<int16_t>(w[(oc * taps + t) * s.kc + ic] - s.zp);
              else if (!p.keeps_tail)
                v = 0;
            }
      std::vector<int16_t> got(size, kUntouched);
      p.pack(w.data(), got.data(), s.kw, s.kh, s.kc, s.out_c, static_cast<int16_t>(s.zp));
      EXPECT_EQ(got, want);
    }
  }
}

TEST(QoptPack, N8PartialBlockWritesOnlyItsFilters) {
  // 13 filters: one whole block, then lanes 0..4 of the second; 5..7 keep
  // whatever the caller had there.
  const int kc = 4, out_c = 13;
  const auto w = random_bytes(static_cast<std::size_t>(out_c * kc), 5);
  std::vector<int16_t> got(2 * 8 * kc, kUntouched);
  qopt_pack_weights_n8(w.data(), got.data(), 1, 1, kc, out_c, 0);
  for (int ic = 0; ic < kc; ++ic)
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(got[ic * 8 + j], w[j * kc + ic]);
      const int16_t second = got[(kc + ic) * 8 + j];
      if (j < 5)
        EXPECT_EQ(second, w[(8 + j) * kc + ic]);
      else
        EXPECT_EQ(second, kUntouched);
    }
}

TEST(QoptPack, ThreeByThreeN8C4FollowsItsIndexFormula) {
  // kc 6: channels 4 and 5 are not packed; kc 3: no whole group, nothing.
  const Shape shapes[] = {{3, 3, 4, 8, 0},  {3, 3, 8, 16, 255}, {3, 3, 6, 8, 9}, {3, 3, 3, 8, 0},
                          {3, 3, 4, 12, 1}, {2, 3, 8, 5, 128},  {3, 3, 4, 0, 0}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "kw " << s.kw << " kh " << s.kh << " kc " << s.kc << " out_c "
                                    << s.out_c << " zp " << s.zp);
    const int K = s.kw * s.kh * s.kc, G = s.kc / 4;
    const auto w = random_bytes(static_cast<std::size_t>(s.out_c * K), 21u + s.kc);
    const std::size_t size = static_cast<std::size_t>(blocks(s.out_c, 8)) * 8 * s.kh * s.kw * 4 * G;
    std::vector<int16_t> want(size, kUntouched);
    for (int b = 0; b < blocks(s.out_c, 8); ++b)
      for (int ky = 0; ky < s.kh; ++ky)
        for (int g = 0; g < G; ++g)
          for (int kx = 0; kx < s.kw; ++kx)
            for (int i = 0; i < 4; ++i)
              for (int j = 0; j < 8; ++j) {
                const int oc = 8 * b + j;
                want[((((b * s.kh + ky) * G + g) * s.kw + kx) * 4 + i) * 8 + j] =
                    oc < s.out_c
                        ? static_cast<int16_t>(w[((oc * s.kh + ky) * s.kw + kx) * s.kc + 4 * g + i] - s.zp)
                        : 0;
              }
    std::vector<int16_t> got(size, kUntouched);
    qopt_pack_weights_3x3_n8_c4(w.data(), got.data(), s.kw, s.kh, s.kc, s.out_c, static_cast<int16_t>(s.zp));
    EXPECT_EQ(got, want);
  }
}

TEST(QoptPack, ThreeChannelFormsReadOnlyTheirFiltersAndZeroMissingLanes) {
  struct Packer {
    const char* name;
    void (*pack)(const uint8_t*, int16_t*, uint16_t, int);
    int taps;
  };
  const Packer packers[] = {{"3x3", qopt_pack_weights_3x3_ch3_n4, 9},
                            {"5x5", qopt_pack_weights_5x5_ch3_n4, 25}};
  struct Case {
    int out_c, zp;
  };
  // out_c 5 and 1: the last block has filters missing; the weights end
  // exactly at the last filter.
  const Case cases[] = {{4, 0}, {8, 255}, {5, 128}, {1, 3}, {7, 255}, {0, 0}, {-4, 0}};
  for (const Packer& p : packers)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << p.name << " out_c " << c.out_c << " zp " << c.zp);
      const auto w = random_bytes(static_cast<std::size_t>(std::max(c.out_c, 0) * p.taps * 3), 41u + c.out_c);
      const std::size_t size = static_cast<std::size_t>(blocks(c.out_c, 4)) * 12 * p.taps;
      std::vector<int16_t> want(size, kUntouched);
      for (int oc = 0; oc < 4 * blocks(c.out_c, 4); ++oc)
        for (int t = 0; t < p.taps; ++t)
          for (int ic = 0; ic < 3; ++ic)
            want[((oc / 4) * p.taps + t) * 12 + (oc % 4) * 3 + ic] =
                oc < c.out_c ? static_cast<int16_t>(w[(oc * p.taps + t) * 3 + ic] - c.zp) : 0;
      std::vector<int16_t> got(size, kUntouched);
      p.pack(w.data(), got.data(), static_cast<uint16_t>(c.zp), c.out_c);
      EXPECT_EQ(got, want);
    }
}

}  // namespace
