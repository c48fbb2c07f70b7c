// uint8 quantisation kernels: requantisation, float <-> uint8, the strided
// accumulation of col2im and the clamp, on an L1-sized buffer and on one
// 56x56x64 activation tensor.
#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.h"
#include "quant.h"

namespace {

struct Size {
  const char* name;
  int count;
};
const Size kSizes[] = {{"n4096", 4096}, {"1x64x56x56", 64 * 56 * 56}};

void bm_requantize(benchmark::State& state, int count) {
  const std::vector<uint8_t> src = bench::random_u8(count, 1);
  std::vector<uint8_t> dst(count);
  // A rescale by about 0.75 around zero point 128 (Q16).
  const int32_t multiplier = 49152, offset = 32 * 65536, shift = 16;
  for (auto _ : state) {
    requantize_u8(src.data(), dst.data(), count, multiplier, offset, shift);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, count, 2 * int64_t(count));
}

void bm_quantize(benchmark::State& state, int count) {
  const std::vector<float> src = bench::random_f32(count, 2, -7.0f, 7.0f);
  std::vector<uint8_t> dst(count);
  for (auto _ : state) {
    quantize_f32_to_u8(src.data(), 0.05f, 128, dst.data(), count);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, count, int64_t(count) * (sizeof(float) + 1));
}

void bm_dequantize(benchmark::State& state, int count) {
  const std::vector<uint8_t> src = bench::random_u8(count, 3);
  std::vector<float> dst(count);
  for (auto _ : state) {
    dequantize_u8_to_f32(src.data(), 0.05f, 128, dst.data(), count);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, count, int64_t(count) * (sizeof(float) + 1));
}

void bm_clamp(benchmark::State& state, int count) {
  std::vector<uint8_t> data = bench::random_u8(count, 4);
  for (auto _ : state) {
    clamp_u8(data.data(), count, 10, 245);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, count, 2 * int64_t(count));
}

// One kernel call adds 8 column bytes into every stride-th image byte; the
// loop walks a whole column row the way col2im does.
void bm_add_strided(benchmark::State& state, add_u8_strided_fn fn, int stride, int count) {
  const int calls = count / 8;
  const std::vector<uint8_t> col = bench::random_u8(size_t(calls) * 8, 5);
  std::vector<uint8_t> im = bench::random_u8(size_t(calls) * 8 * stride, 6);
  const uint16x8_t zp = vdupq_n_u16(128);
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i) fn(im.data() + size_t(i) * 8 * stride, col.data() + size_t(i) * 8, zp);
    benchmark::DoNotOptimize(im.data());
    benchmark::ClobberMemory();
  }
  // Per element: one column byte read, one image byte read and written.
  bench::set_throughput(state, int64_t(calls) * 8, int64_t(calls) * 8 * 3);
}

int register_all() {
  for (const Size& s : kSizes) {
    const std::string n = s.name;
    const int count = s.count;
    benchmark::RegisterBenchmark(("requantize_u8/" + n).c_str(), bm_requantize, count);
    benchmark::RegisterBenchmark(("quantize_f32_to_u8/" + n).c_str(), bm_quantize, count);
    benchmark::RegisterBenchmark(("dequantize_u8_to_f32/" + n).c_str(), bm_dequantize, count);
    benchmark::RegisterBenchmark(("clamp_u8/" + n).c_str(), bm_clamp, count);
  }
  const add_u8_strided_fn strided[] = {add_u8_strided_s1, add_u8_strided_s2, add_u8_strided_s3,
                                       add_u8_strided_s4};
  for (int s = 1; s <= 4; ++s) {
    // A 112-wide grid row of 64 channels.
    const std::string name = "add_u8_strided_s" + std::to_string(s) + "/n7168";
    benchmark::RegisterBenchmark(name.c_str(), bm_add_strided, strided[s - 1], s, 7168);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
