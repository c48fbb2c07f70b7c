// A workspace with the QOPT backend registered, and factories of quantised
// tensors for its tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "opp_params.h"
#include "qopt_reference.h"
#include "vtensor.h"
#include "workspace.h"

class QoptTest : public ::testing::Test {
 protected:
  _workspace_ ws;
  std::mt19937 rng{20240611};
  std::vector<std::unique_ptr<_vtensor_>> owned;

  void SetUp() override {
    ws.nthread = 4;
    impl_qopt_nhwc(&ws);
  }

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  float uniform_f(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

  _vtensor_* tensor(int n, int c, int h, int w) {
    owned.emplace_back(new _vtensor_(&ws, n, c, h, w));
    return owned.back().get();
  }
  // uint8 tensor holding `bytes` in `layout`, with the given current quantisation.
  _vtensor_* u8(int n, int c, int h, int w, const std::vector<uint8_t>& bytes, int layout, float scale,
                int zp) {
    _vtensor_* t = tensor(n, c, h, w);
    uint8_t* p = t->u8_data(layout, true);
    std::copy(bytes.begin(), bytes.end(), p);
    t->set_quant(0.0f, 0.0f, scale, zp);
    return t;
  }
  _vtensor_* i32(const std::vector<int32_t>& values) {
    _vtensor_* t = tensor(1, static_cast<int>(values.size()), 1, 1);
    int32_t* p = t->i32_data(LAYOUT_NCHW, true);
    std::copy(values.begin(), values.end(), p);
    return t;
  }
  // An output whose bytes are all 0xA5, with its pending quantisation.
  _vtensor_* output(int n, int c, int h, int w, float scale, int zp) {
    _vtensor_* t = tensor(n, c, h, w);
    uint8_t* p = t->u8_data(LAYOUT_NHWC, true);
    std::fill(p, p + t->count(), 0xA5);
    t->set_next_quant(0.0f, 0.0f, scale, zp);
    return t;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(uniform(0, 255));
    return v;
  }
  static std::vector<uint8_t> contents(_vtensor_* t) {
    const uint8_t* p = t->u8_data(LAYOUT_NHWC, false);
    return std::vector<uint8_t>(p, p + t->count());
  }
  static bool untouched(const _vtensor_* t, int count = -1) {
    if (count < 0) count = t->count();
    for (int i = 0; i < count; ++i)
      if (t->host_u8[i] != 0xA5) return false;
    return true;
  }
};

// First differing index of two byte vectors, or -1.
inline long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}
