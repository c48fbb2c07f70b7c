// A workspace with the QOPT backend registered, and the shared test
// factories over it.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compare.h"
#include "qopt_common.h"
#include "random_fill.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "workspace.h"

class QoptTest : public ::testing::Test {
 protected:
  _workspace_ ws;
  testsupport::TensorSet tensors{&ws};
  std::mt19937 rng{20240611};

  // Small cases split as finely as large ones, so that they run threaded.
  void SetUp() override {
    ws.nthread = 4;
    impl_qopt_nhwc(&ws);
    qopt_set_fine_split(true);
  }
  void TearDown() override { qopt_set_fine_split(false); }

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  float uniform_f(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

  // The first `count` bytes (all, by default) still hold the output factory's fill.
  static bool untouched(const _vtensor_* t, int count = -1) {
    if (count < 0) count = t->count();
    for (int i = 0; i < count; ++i)
      if (t->host_u8[i] != 0xA5) return false;
    return true;
  }
};
