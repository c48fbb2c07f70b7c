// What the gemmlowp backend's tests share: a workspace with the backend
// registered, a fixture around it, and the fixed-point requantisation of int64 reference
// accumulators (records from geometries: geometry_gen.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "geometry.h"
#include "opp_params.h"
#include "quant.h"
#include "tensor_factory.h"
#include "workspace.h"

namespace lowp_test {

// z_out + the rounding shift of the rounding doubling high product, clamped:
// the convolution output stage applied to exact accumulators.
inline std::vector<uint8_t> requantize_fixed_point(const std::vector<int64_t>& acc, float real_multiplier,
                                                   int32_t z_out) {
  int32_t mult = 0;
  int shift = 0;
  gemm_quantize_multiplier_smaller_than_one(real_multiplier, &mult, &shift);
  std::vector<uint8_t> out(acc.size());
  for (size_t i = 0; i < acc.size(); ++i) {
    const int32_t v =
        multiply_by_quantized_multiplier_smaller_than_one(static_cast<int32_t>(acc[i]), mult, shift) + z_out;
    out[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
  return out;
}

// A workspace with "lowp" and "LOWP" registered on `threads` threads.
struct LowpWorkspace {
  _workspace_ ws;
  explicit LowpWorkspace(int threads = 1) {
    ws.nthread = threads;
    impl_lowp_nchw(&ws);
    impl_lowp_nhwc(&ws);
  }
  ~LowpWorkspace() { lowp_uninit(&ws); }
};

// A single-threaded workspace, its tensors and a seeded generator, fresh for
// every test.
struct LowpOpsTest : ::testing::Test {
  LowpWorkspace lw{1};
  testsupport::TensorSet t{&lw.ws};
  std::mt19937 rng{99};
  _workspace_* ws() { return &lw.ws; }
};

}  // namespace lowp_test
