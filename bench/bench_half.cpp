// Half precision conversions: flat runs and the pitched 2-D forms the GPU
// image uploads use, plus the zero-padding copies of float NHWC data.
#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.h"
#include "half.h"

namespace {

// One benchmark size for the flat conversions: count values in a single packed run.
struct Flat {
  const char* name;
  int count;
};
// 64*56*56 is 200,704 values, which is one activation tensor's worth.
const Flat kFlat[] = {{"n4096", 4096}, {"1x64x56x56", 64 * 56 * 56}};

// An NHWC plane as rows of w*c values, each row padded to a 64-element pitch.
struct Plane {
  const char* name;
  int rows, cols, pitch;
};
// Both planes have 3,584 payload columns (56*64 and 112*32), and the pitch of 3,648 leaves 64
// elements of padding at the end of each row.
const Plane kPlanes[] = {{"rows56_cols3584_pitch3648", 56, 56 * 64, 3648},
                         {"rows112_cols3584_pitch3648", 112, 112 * 32, 3648}};

// This builds half data one value at a time with float_to_half_one, so the inputs to the
// half-to-float benchmarks never depend on the routine being timed.
std::vector<uint16_t> halves_of(const std::vector<float>& f) {
  std::vector<uint16_t> h(f.size());
  for (size_t i = 0; i < f.size(); ++i) h[i] = float_to_half_one(f[i]);
  return h;
}

void bm_to_half(benchmark::State& state, int count) {
  const std::vector<float> src = bench::random_f32(count, 1, -8.0f, 8.0f);
  std::vector<uint16_t> dst(count);
  for (auto _ : state) {
    float_to_half(dst.data(), src.data(), count);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // The bytes count as 6 per value: 4 read as float and 2 written as half.
  bench::set_throughput(state, count, int64_t(count) * 6);
}

void bm_to_float(benchmark::State& state, int count) {
  // Each benchmark uses its own seed, so no two of them share input data.
  const std::vector<uint16_t> src = halves_of(bench::random_f32(count, 2, -8.0f, 8.0f));
  std::vector<float> dst(count);
  for (auto _ : state) {
    half_to_float(dst.data(), src.data(), count);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, count, int64_t(count) * 6);
}

void bm_to_half_2d(benchmark::State& state, Plane p) {
  const std::vector<float> src = bench::random_f32(size_t(p.rows) * p.cols, 3, -8.0f, 8.0f);
  std::vector<uint16_t> dst(size_t(p.rows) * p.pitch);
  for (auto _ : state) {
    // The destination uses p.pitch as its row pitch and the packed source uses p.cols, so every
    // row's padding tail in dst is left unwritten.
    float_to_half_2d(dst.data(), src.data(), p.rows, p.cols, p.pitch, p.cols);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts only payload values, rows*cols; the padding elements are not included.
  bench::set_throughput(state, int64_t(p.rows) * p.cols, int64_t(p.rows) * p.cols * 6);
}

void bm_to_float_2d(benchmark::State& state, Plane p) {
  // The source is generated over the full rows*pitch, so the padding holds values too, although
  // only cols per row are counted.
  const std::vector<uint16_t> src = halves_of(bench::random_f32(size_t(p.rows) * p.pitch, 4, -8.0f, 8.0f));
  std::vector<float> dst(size_t(p.rows) * p.cols);
  for (auto _ : state) {
    half_to_float_2d(dst.data(), src.data(), p.rows, p.cols, p.cols, p.pitch);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, int64_t(p.rows) * p.cols, int64_t(p.rows) * p.cols * 6);
}

void bm_copy_half_2d(benchmark::State& state, Plane p) {
  const std::vector<uint16_t> src = halves_of(bench::random_f32(size_t(p.rows) * p.cols, 5, -8.0f, 8.0f));
  std::vector<uint16_t> dst(size_t(p.rows) * p.pitch);
  for (auto _ : state) {
    // Pitched half to half with no conversion, so each value counts 4 bytes: 2 read and 2 written.
    copy_half_2d(dst.data(), src.data(), p.rows, p.cols, p.pitch, p.cols);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, int64_t(p.rows) * p.cols, int64_t(p.rows) * p.cols * 4);
}

// 56x56x64 float plane padded by one pixel on every side (a 3x3 conv's input).
void bm_pad_plane(benchmark::State& state) {
  const int w = 56, h = 56, c = 64;
  const std::vector<float> src = bench::random_f32(size_t(w) * h * c, 6, -1.0f, 1.0f);
  // With one pixel on each side the output is 58*58*64, which is 215,296 floats.
  std::vector<float> dst(size_t(w + 2) * (h + 2) * c);
  for (auto _ : state) {
    pad_plane_f32(src.data(), dst.data(), w, h, c, 1, 1, 1, 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Items count every destination element, the border included, and bytes count the source read
  // plus the destination written.
  bench::set_throughput(state, int64_t(dst.size()),
                        int64_t(src.size() + dst.size()) * int64_t(sizeof(float)));
}

// One 56-pixel row of 64 channels padded by one pixel at each end, so 58*64 = 3,712 floats out.
void bm_pad_row(benchmark::State& state) {
  const int w = 56, c = 64;
  const std::vector<float> src = bench::random_f32(size_t(w) * c, 7, -1.0f, 1.0f);
  std::vector<float> dst(size_t(w + 2) * c);
  for (auto _ : state) {
    pad_row_f32(src.data(), dst.data(), w, c, 1, 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, int64_t(dst.size()),
                        int64_t(src.size() + dst.size()) * int64_t(sizeof(float)));
}

// Each flat size gets both directions, and each plane gets the two pitched conversions and the
// pitched copy.
int register_all() {
  for (const Flat& f : kFlat) {
    const std::string n = f.name;
    benchmark::RegisterBenchmark(("float_to_half/" + n).c_str(), bm_to_half, f.count);
    benchmark::RegisterBenchmark(("half_to_float/" + n).c_str(), bm_to_float, f.count);
  }
  for (const Plane& p : kPlanes) {
    const std::string n = p.name;
    benchmark::RegisterBenchmark(("float_to_half_2d/" + n).c_str(), bm_to_half_2d, p);
    benchmark::RegisterBenchmark(("half_to_float_2d/" + n).c_str(), bm_to_float_2d, p);
    benchmark::RegisterBenchmark(("copy_half_2d/" + n).c_str(), bm_copy_half_2d, p);
  }
  benchmark::RegisterBenchmark("pad_row_f32/56x64_pad1", bm_pad_row);
  benchmark::RegisterBenchmark("pad_plane_f32/56x56x64_pad1", bm_pad_plane);
  return 0;
}

// Running register_all in a namespace-scope initialiser registers every benchmark before main
// starts.
const int registered = register_all();

}  // namespace
