// In-place layout conversions (format_trans) for the pairs the backends
// meet per frame: activations NCHW <-> NHWC, weights into the packed
// orders, and max-pooling index tensors with their value re-encoding.
#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.h"
#include "format_trans.h"
#include "vtensor.h"

namespace {

struct Shape {
  int n, c, h, w;
  int64_t count() const { return int64_t(n) * c * h * w; }
};

template <typename T>
std::vector<T> data_of(int64_t count) {
  const std::vector<uint8_t> bytes = bench::random_u8(size_t(count), 1);
  return std::vector<T>(bytes.begin(), bytes.end());
}

template <typename T>
void bm_trans(benchmark::State& state, int from, int to, Shape s) {
  std::vector<T> data = data_of<T>(s.count());
  for (auto _ : state) {
    if (!format_trans<T>(from, to, data.data(), s.n, s.c, s.h, s.w, 0, 0, 0)) {
      state.SkipWithError("format_trans failed");
      break;
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, s.count(), 2 * s.count() * int64_t(sizeof(T)));
}

// Indices of a 2x2 max pooling of a c x 2h x 2w input; one iteration goes
// planar -> interleaved -> planar so the values stay valid indices.
void bm_index_round_trip(benchmark::State& state, Shape s) {
  const int c_in = s.c, h_in = 2 * s.h, w_in = 2 * s.w;
  std::vector<int32_t> data(size_t(s.count()));
  for (int64_t i = 0; i < s.count(); ++i) {
    const int64_t x = i % s.w, y = (i / s.w) % s.h;
    data[size_t(i)] = int32_t(2 * y * w_in + 2 * x);
  }
  for (auto _ : state) {
    if (!format_trans<int32_t>(LAYOUT_INDEX_NCHW, LAYOUT_INDEX_NHWC, data.data(), s.n, s.c, s.h, s.w, c_in,
                               h_in, w_in) ||
        !format_trans<int32_t>(LAYOUT_INDEX_NHWC, LAYOUT_INDEX_NCHW, data.data(), s.n, s.c, s.h, s.w, c_in,
                               h_in, w_in)) {
      state.SkipWithError("format_trans failed");
      break;
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, 2 * s.count(), 4 * s.count() * int64_t(sizeof(int32_t)));
}

template <typename T>
void add(const char* type, int from, int to, Shape s) {
  const std::string name = std::string("format_trans_") + type + "/" + std::to_string(from) + "to" +
                           std::to_string(to) + "/" + bench::shape_name(s.n, s.c, s.h, s.w);
  benchmark::RegisterBenchmark(name.c_str(), bm_trans<T>, from, to, s);
}

int register_all() {
  const Shape activations[] = {{1, 64, 56, 56}, {1, 256, 14, 14}, {1, 3, 224, 224}};
  for (const Shape& s : activations) {
    add<uint8_t>("u8", LAYOUT_NCHW, LAYOUT_NHWC, s);
    add<uint8_t>("u8", LAYOUT_NHWC, LAYOUT_NCHW, s);
    add<float>("f32", LAYOUT_NCHW, LAYOUT_NHWC, s);
    add<float>("f32", LAYOUT_NHWC, LAYOUT_NCHW, s);
  }
  add<uint16_t>("f16", LAYOUT_NCHW, LAYOUT_NHWC, activations[0]);
  add<uint16_t>("f16", LAYOUT_NHWC, LAYOUT_NCHW, activations[0]);
  // Convolution weights: out x in x kh x kw.
  const Shape weights[] = {{64, 64, 3, 3}, {128, 64, 1, 1}};
  for (const Shape& s : weights) {
    add<float>("f32", LAYOUT_NCHW, LAYOUT_HWCN, s);
    add<float>("f32", LAYOUT_NCHW, LAYOUT_CHWN, s);
    add<float>("f32", LAYOUT_NHWC, LAYOUT_HWCN, s);
    add<uint8_t>("u8", LAYOUT_NCHW, LAYOUT_HWCN, s);
  }
  benchmark::RegisterBenchmark("format_trans_i32/index_3to4to3/1x64x28x28", bm_index_round_trip,
                               Shape{1, 64, 28, 28});
  return 0;
}

const int registered = register_all();

}  // namespace
