// Shared set-up of the bridge tests: a fake service registered as "default"
// for the length of each test, and small byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_faceunlock.h"

namespace fakefu {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeFaceUnlock::install(); }
  void TearDown() override {
    FakeFaceUnlock::uninstall();
    fake.clear();
  }

  sp<FakeFaceUnlock> fake;
};

// Bytes 0..n-1 of a pattern that differs from its neighbours and from zero.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8) * 13) | 1;
  return out;
}

template <typename T>
T readAt(const void* base, size_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
  return v;
}

template <typename T>
void writeAt(void* base, size_t offset, T v) {
  memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof v);
}

inline bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace fakefu
