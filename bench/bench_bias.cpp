// Per-channel bias addition on uint8 tensors: the raw kernels on common
// activation shapes, and the tensor entry around them (its accessor cost).
#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bias_add.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

struct Shape {
  int c, h, w;
};
// Each shape halves the element count of the one before: 32*112*112 = 401408, 64*56*56 = 200704,
// 128*28*28 = 100352, 256*14*14 = 50176 bytes, all at batch 1.
const Shape kShapes[] = {{32, 112, 112}, {64, 56, 56}, {128, 28, 28}, {256, 14, 14}};

void bm_nhwc(benchmark::State& state, Shape s) {
  // The pixel count is formed in int64 so that the product with the channel count cannot overflow
  // int; for example, 112*112 = 12544 pixels times 32 channels gives 401408 bytes.
  const int64_t pixels = int64_t(s.h) * s.w;
  // Fixed and distinct seeds give the tensor and the bias the same data on every run.
  std::vector<uint8_t> t = bench::random_u8(size_t(pixels) * s.c, 1);
  const std::vector<uint8_t> bias = bench::random_u8(s.c, 2);
  for (auto _ : state) {
    // The 128 here is the same value bm_tensor_nhwc stores in the tensor's next_zero_point, so the
    // raw kernel and the tensor entry run on the same settings.
    add_u8_bias_nhwc(t.data(), bias.data(), pixels, s.c, 128);
    // The kernel writes in place and t is never read afterwards, so these two calls keep the
    // compiler from dropping the stores.
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
  // Each byte of the tensor is read once and written once, hence 2 bytes per element; the c bias
  // bytes are not counted.
  bench::set_throughput(state, pixels * s.c, 2 * pixels * s.c);
}

void bm_nchw(benchmark::State& state, Shape s) {
  const int64_t plane = int64_t(s.h) * s.w;
  std::vector<uint8_t> t = bench::random_u8(size_t(plane) * s.c, 3);
  const std::vector<uint8_t> bias = bench::random_u8(s.c, 4);
  for (auto _ : state) {
    // The NCHW kernel takes the batch (1), the channels and the plane size separately, so the same
    // bytes count as c planes of h*w.
    add_u8_bias_nchw(t.data(), bias.data(), 1, s.c, plane, 128);
    benchmark::DoNotOptimize(t.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, plane * s.c, 2 * plane * s.c);
}

void bm_tensor_nhwc(benchmark::State& state, Shape s) {
  _workspace_ ws;
  const int64_t count = int64_t(s.h) * s.w * s.c;
  std::vector<uint8_t> data = bench::random_u8(size_t(count), 5);
  std::vector<uint8_t> bias_data = bench::random_u8(s.c, 6);
  _vtensor_ t(&ws);
  // t is bound over data's storage, so the entry writes into data, which is why DoNotOptimize
  // watches data.data() rather than t.
  t.bind_u8(data.data(), 1, s.c, s.h, s.w);
  t.next_zero_point = 128;
  _vtensor_ bias(&ws);
  // The bias is bound as c channels of 1x1, one value per channel.
  bias.bind_u8_nchw(bias_data.data(), 1, s.c, 1, 1);
  for (auto _ : state) {
    add_u8_inplace(&t, &bias);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, count, 2 * count);
}

// This runs once, during static initialisation through `registered`, so every benchmark exists
// before the benchmark main starts; names look like "add_u8_bias_nhwc/1x64x56x56".
int register_all() {
  for (const Shape& s : kShapes) {
    const std::string n = bench::shape_name(1, s.c, s.h, s.w);
    benchmark::RegisterBenchmark(("add_u8_bias_nhwc/" + n).c_str(), bm_nhwc, s);
    benchmark::RegisterBenchmark(("add_u8_bias_nchw/" + n).c_str(), bm_nchw, s);
  }
  // Against add_u8_bias_nhwc on the same shapes: what the tensor entry adds.
  for (const Shape& s : {kShapes[1], kShapes[3]}) {
    const std::string n = bench::shape_name(1, s.c, s.h, s.w);
    // Only the 64x56x56 and 256x14x14 shapes get the tensor variant, as a sample of the entry's
    // fixed cost against the raw kernel.
    benchmark::RegisterBenchmark(("add_u8_inplace/" + n).c_str(), bm_tensor_nhwc, s);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
