// im2col and col2im on real convolution shapes: the 3x3 stride-2 stem, 3x3
// stride 1 and 2 in the body, and a 1x1 (which unfolds to a copy). Names
// give kernel, stride and the input as CxHxW.
#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.h"
#include "im2col.h"

namespace {

// A square convolution: k is the kernel side, s the stride on both axes and pad the padding on all
// four sides.
struct Conv {
  const char* name;
  int ch, H, W, k, s, pad;
};
const Conv kConvs[] = {
    {"3x3s2_3x224x224", 3, 224, 224, 3, 2, 1}, {"3x3s1_32x56x56", 32, 56, 56, 3, 1, 1},
    {"3x3s1_64x28x28", 64, 28, 28, 3, 1, 1},   {"3x3s2_64x56x56", 64, 56, 56, 3, 2, 1},
    {"1x1s1_128x28x28", 128, 28, 28, 1, 1, 0},
};

struct Geometry {
  conv_geometry conv;
  int OH = 0, OW = 0;
  // image holds ch*H*W elements and col holds ch*k*k*OH*OW elements, which size the buffers and
  // the throughput.
  int64_t image = 0, col = 0;  // element counts
};

// Returns false when im2col_geometry_ok rejects the grid; the benchmarks then skip with an error
// instead of running on bad sizes. If the grid for 3x3s2_3x224x224 comes out as 112x112, col is
// 3*9*12,544 = 338,688 elements.
bool geometry(const Conv& c, Geometry* g) {
  g->conv = conv_geometry_grid(c.ch, c.H, c.W, c.k, c.k, 1, 1, c.pad, c.pad, c.pad, c.pad, c.s, c.s);
  if (!im2col_geometry_ok(g->conv)) return false;
  g->OH = g->conv.out_h;
  g->OW = g->conv.out_w;
  g->image = int64_t(c.ch) * c.H * c.W;
  g->col = int64_t(c.ch) * c.k * c.k * g->OH * g->OW;
  return true;
}

// Element type and layout together; f16 exists only in NCHW.
enum class Kind { u8_nchw, u8_nhwc, f32_nchw, f32_nhwc, f16_nchw };

// T is the element type of the buffers, and the casts let one template serve every kind, each Kind
// being registered with its own T.
template <typename T>
void run_im2col(Kind kind, const T* image, const conv_geometry& g, T* col) {
  switch (kind) {
    case Kind::u8_nchw:
      im2col_u8_nchw(reinterpret_cast<const uint8_t*>(image), g, reinterpret_cast<uint8_t*>(col), 128);
      break;
    case Kind::u8_nhwc:
      im2col_u8_nhwc(reinterpret_cast<const uint8_t*>(image), g, reinterpret_cast<uint8_t*>(col), 128);
      break;
    case Kind::f32_nchw:
      im2col_f32_nchw(reinterpret_cast<const float*>(image), g, reinterpret_cast<float*>(col));
      break;
    case Kind::f32_nhwc:
      im2col_f32_nhwc(reinterpret_cast<const float*>(image), g, reinterpret_cast<float*>(col));
      break;
    case Kind::f16_nchw:
      im2col_f16_nchw(reinterpret_cast<const uint16_t*>(image), g, reinterpret_cast<uint16_t*>(col), 0);
      break;
  }
}

template <typename T>
void run_col2im(Kind kind, const T* col, const conv_geometry& g, T* image) {
  switch (kind) {
    case Kind::u8_nchw:
      col2im_u8_nchw(nullptr, reinterpret_cast<const uint8_t*>(col), g, reinterpret_cast<uint8_t*>(image), 128);
      break;
    case Kind::u8_nhwc:
      col2im_u8_nhwc(reinterpret_cast<const uint8_t*>(col), g, reinterpret_cast<uint8_t*>(image), 128);
      break;
    case Kind::f32_nchw:
      col2im_f32_nchw(reinterpret_cast<const float*>(col), g, reinterpret_cast<float*>(image));
      break;
    case Kind::f32_nhwc:
      col2im_f32_nhwc(reinterpret_cast<const float*>(col), g, reinterpret_cast<float*>(image));
      break;
    case Kind::f16_nchw:
      break;
  }
}

// Random bytes converted element by element, so every T holds whole values from 0 to 255; for
// uint16_t these are the raw 16-bit values.
template <typename T>
std::vector<T> data_of(int64_t count, uint32_t seed) {
  const std::vector<uint8_t> bytes = bench::random_u8(size_t(count), seed);
  return std::vector<T>(bytes.begin(), bytes.end());
}

template <typename T>
void bm_im2col(benchmark::State& state, Kind kind, Conv c) {
  Geometry g;
  if (!geometry(c, &g)) {
    state.SkipWithError("bad geometry");
    return;
  }
  const std::vector<T> image = data_of<T>(g.image, 1);
  std::vector<T> col(size_t(g.col));
  for (auto _ : state) {
    run_im2col(kind, image.data(), g.conv, col.data());
    benchmark::DoNotOptimize(col.data());
    benchmark::ClobberMemory();
  }
  // Items are column elements written, and bytes are the image read plus the column matrix
  // written, each element sizeof(T) wide.
  bench::set_throughput(state, g.col, (g.image + g.col) * int64_t(sizeof(T)));
}

// The deconvolution direction: the same geometry folded back.
template <typename T>
void bm_col2im(benchmark::State& state, Kind kind, Conv c) {
  Geometry g;
  if (!geometry(c, &g)) {
    state.SkipWithError("bad geometry");
    return;
  }
  const std::vector<T> col = data_of<T>(g.col, 2);
  std::vector<T> image(size_t(g.image));
  for (auto _ : state) {
    run_col2im(kind, col.data(), g.conv, image.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  bench::set_throughput(state, g.col, (g.image + g.col) * int64_t(sizeof(T)));
}

// One of four workers' share of the NHWC unfold (quarter of the grid rows).
void bm_im2col_rows(benchmark::State& state, Conv c) {
  Geometry g;
  if (!geometry(c, &g)) {
    state.SkipWithError("bad geometry");
    return;
  }
  const std::vector<uint8_t> image = data_of<uint8_t>(g.image, 3);
  std::vector<uint8_t> col(size_t(g.col));
  // Rounds up, so every grid row falls in one of the four shares: OH 56 gives 14 rows and OH 57
  // gives 15.
  const int rows = (g.OH + 3) / 4;
  for (auto _ : state) {
    im2col_u8_nhwc_rows(image.data(), g.conv, 0, rows, col.data(), 128);
    benchmark::DoNotOptimize(col.data());
    benchmark::ClobberMemory();
  }
  const int64_t items = int64_t(rows) * g.OW * c.k * c.k * c.ch;
  // One byte per uint8 element is read and one written, hence twice the items.
  bench::set_throughput(state, items, 2 * items);
}

int register_all() {
  struct Variant {
    const char* name;
    Kind kind;
    // This picks the float or the uint8_t instantiation, which must match the element type the
    // Kind's routines take.
    bool is_float;
  };
  const Variant variants[] = {{"u8_nchw", Kind::u8_nchw, false},
                              {"u8_nhwc", Kind::u8_nhwc, false},
                              {"f32_nchw", Kind::f32_nchw, true},
                              {"f32_nhwc", Kind::f32_nhwc, true}};
  // Every Kind except f16_nchw gets both directions on all five shapes.
  for (const Variant& v : variants) {
    for (const Conv& c : kConvs) {
      const std::string suffix = std::string(v.name) + "/" + c.name;
      if (v.is_float) {
        benchmark::RegisterBenchmark(("im2col_" + suffix).c_str(), bm_im2col<float>, v.kind, c);
        benchmark::RegisterBenchmark(("col2im_" + suffix).c_str(), bm_col2im<float>, v.kind, c);
      } else {
        benchmark::RegisterBenchmark(("im2col_" + suffix).c_str(), bm_im2col<uint8_t>, v.kind, c);
        benchmark::RegisterBenchmark(("col2im_" + suffix).c_str(), bm_col2im<uint8_t>, v.kind, c);
      }
    }
  }
  // The f16 unfold and the quarter-row NHWC unfold run only on 3x3s1_32x56x56 and 3x3s2_64x56x56;
  // col2im is registered for f16 nowhere.
  for (const Conv& c : {kConvs[1], kConvs[3]}) {
    benchmark::RegisterBenchmark((std::string("im2col_f16_nchw/") + c.name).c_str(), bm_im2col<uint16_t>,
                                 Kind::f16_nchw, c);
    benchmark::RegisterBenchmark((std::string("im2col_u8_nhwc_rows/quarter_") + c.name).c_str(),
                                 bm_im2col_rows, c);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
