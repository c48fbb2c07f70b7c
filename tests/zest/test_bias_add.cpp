/*
 * Checks the unsigned 8-bit bias add against a scalar reference in which each output is t + b - zp
 * clamped to 0..255. The tensor entry points are fed tensors bound over vectors the test owns, so
 * results are compared in place: add_u8_inplace with channel-interleaved data and
 * add_u8_per_channel with planar data. The raw kernels add_u8_bias_nhwc and add_u8_bias_nchw are
 * called directly for saturation and wide zero points. Refused calls must return ERR_CORE_PARAM,
 * log one error each and leave the data as it was.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bias_add.h"
#include "log_capture.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

// Computed in int, so a sum outside 0..255 clamps instead of wrapping: 200 + 200 - 0 = 400 gives
// 255, and 10 + 5 - 20 = -5 gives 0.
uint8_t naive(uint8_t t, uint8_t b, int32_t zp) {
  return static_cast<uint8_t>(std::min(255, std::max(0, int(t) + int(b) - zp)));
}

// Deterministic bytes from a linear congruential step, each taken from bits 16..23 of the state,
// so one seed always gives the same data.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

TEST(BiasAdd, NhwcMatchesNaiveForEveryChannelBlocking) {
  // Channel counts sit on and beside 8 and 16 so whole blocks and leftover channels are both
  // reached; zero points include negatives and values above 255.
  for (int c : {1, 8, 15, 16, 17, 24, 33}) {
    for (int32_t zp : {0, 20, 128, 255, -300, 700}) {
      SCOPED_TRACE("c " + std::to_string(c) + " zp " + std::to_string(zp));
      _workspace_ ws;
      const int n = 2, h = 3, w = 2;
      std::vector<uint8_t> data = pattern(size_t(n) * h * w * c, c * 7 + zp);
      std::vector<uint8_t> bias = pattern(c, c);
      std::vector<uint8_t> expected = data;
      // In interleaved order element i belongs to channel i % c.
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = naive(expected[i], bias[i % c], zp);

      _vtensor_ t(&ws);
      t.bind_u8(data.data(), n, c, h, w);
      t.zero_point = 3;  // the pending zero point counts, not the current one
      t.next_zero_point = zp;
      _vtensor_ b(&ws);
      // The bias is one value per channel, bound as a 1 x c x 1 x 1 tensor.
      b.bind_u8_nchw(bias.data(), 1, c, 1, 1);
      EXPECT_EQ(add_u8_inplace(&t, &b), 0);
      EXPECT_EQ(data, expected);
    }
  }
}

TEST(BiasAdd, NchwMatchesNaiveForEveryPlaneBlocking) {
  for (int plane : {1, 15, 16, 17, 40}) {
    for (int32_t zp : {0, 20, 200}) {
      SCOPED_TRACE("plane " + std::to_string(plane) + " zp " + std::to_string(zp));
      _workspace_ ws;
      const int n = 2, c = 3;
      std::vector<uint8_t> data = pattern(size_t(n) * c * plane, plane + zp);
      std::vector<uint8_t> bias = pattern(c, 99);
      std::vector<uint8_t> expected = data;
      // Each channel plane holds plane bytes, so element i is channel (i / plane) % c; with plane
      // 15, i 47 lies in plane 3, which is channel 0 of the second image.
      for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = naive(expected[i], bias[(i / plane) % c], zp);

      _vtensor_ t(&ws);
      // With h = 1 and w = plane each channel is one contiguous run of plane bytes.
      t.bind_u8_nchw(data.data(), n, c, 1, plane);
      t.next_zero_point = zp;
      _vtensor_ b(&ws);
      b.bind_u8_nchw(bias.data(), 1, c, 1, 1);
      EXPECT_EQ(add_u8_per_channel(&t, &b), 0);
      EXPECT_EQ(data, expected);
    }
  }
}

TEST(BiasAdd, SaturatesInsteadOfWrapping) {
  struct {
    uint8_t t, b;
    int32_t zp;
    uint8_t out;
  } cases[] = {{10, 5, 20, 0}, {200, 200, 0, 255}, {100, 28, 28, 100}};
  for (const auto& c : cases) {
    std::vector<uint8_t> data(17, c.t);  // a vector block and a tail
    std::vector<uint8_t> bias(17, c.b);
    add_u8_bias_nhwc(data.data(), bias.data(), 1, 17, c.zp);
    EXPECT_EQ(data, std::vector<uint8_t>(17, c.out));
    std::vector<uint8_t> planes(17, c.t);
    // One channel over a 17-byte plane, so the single bias byte is passed by address.
    add_u8_bias_nchw(planes.data(), &c.b, 1, 1, 17, c.zp);
    EXPECT_EQ(planes, std::vector<uint8_t>(17, c.out));
  }
}

// Zero points beyond the 16-bit lanes, and at the edges where the clamped
// result stops depending on them, over 16-lane blocks, 8-lane blocks and
// scalar tails, against the sum in int32.
TEST(BiasAdd, ZeroPointsOutside16BitsMatchInt32Sum) {
  // t + b is at most 510, so a zero point of 510 or more always clamps to 0, and one of -255 or
  // less always clamps to 255.
  const int32_t zero_points[] = {40000, -40000, 65536, -65536, 32768, -32769,
                                 510,   511,    512,   -255,   -256,  -257};
  for (int c : {16, 17, 24, 31, 33}) {
    for (int32_t zp : zero_points) {
      SCOPED_TRACE("c " + std::to_string(c) + " zp " + std::to_string(zp));
      const int pixels = 3;
      std::vector<uint8_t> data = pattern(size_t(pixels) * c, c + 3);
      const std::vector<uint8_t> bias = pattern(c, c * 5);
      std::vector<uint8_t> want = data;
      for (size_t i = 0; i < want.size(); ++i) want[i] = naive(want[i], bias[i % c], zp);
      add_u8_bias_nhwc(data.data(), bias.data(), pixels, c, zp);
      EXPECT_EQ(data, want);

      // Planar: three channel planes of c bytes each.
      std::vector<uint8_t> planes = pattern(size_t(pixels) * c, c + 7);
      std::vector<uint8_t> want_planes = planes;
      // Each plane is c bytes, so bias index is i / c and only the first three bias values are
      // used.
      for (size_t i = 0; i < planes.size(); ++i) want_planes[i] = naive(planes[i], bias[i / c], zp);
      add_u8_bias_nchw(planes.data(), bias.data(), 1, pixels, c, zp);
      EXPECT_EQ(planes, want_planes);
    }
  }
}

// Five refusals: too few bias values for each entry point, a null tensor, a null bias, and a
// tensor with a zero first dimension.
TEST(BiasAdd, ShortBiasIsRefused) {
  _workspace_ ws;
  std::vector<uint8_t> data(8, 50);
  std::vector<uint8_t> bias(3, 1);
  _vtensor_ t(&ws);
  t.bind_u8(data.data(), 1, 4, 1, 2);
  _vtensor_ b(&ws);
  b.bind_u8_nchw(bias.data(), 1, 3, 1, 1);  // 3 values for 4 channels
  _vtensor_ empty(&ws, 0, 4, 1, 2);
  LogCapture log;
  EXPECT_EQ(add_u8_inplace(&t, &b), ERR_CORE_PARAM);
  EXPECT_EQ(add_u8_per_channel(&t, &b), ERR_CORE_PARAM);
  EXPECT_EQ(add_u8_inplace(nullptr, &b), ERR_CORE_PARAM);
  EXPECT_EQ(add_u8_per_channel(&t, nullptr), ERR_CORE_PARAM);
  EXPECT_EQ(add_u8_inplace(&empty, &b), ERR_CORE_PARAM);
  // One error line per refused call, and unchanged data shows no refused call wrote before
  // failing.
  EXPECT_EQ(log.count("", ANDROID_LOG_ERROR), 5) << log.dump();
  EXPECT_EQ(data, std::vector<uint8_t>(8, 50));
}

}  // namespace
