// The "COPT" operators around the portrait network's float convolutions: the
// data layer on the 128 x 128 x 3 frame, relu and reluma on a 16 x 64 x 64
// map, the residual esum on 8 x 32 x 32, at 1, 2 and 4 threads, through the
// entries as the network calls them. Counters: GB/s read plus written.
#include <vector>

#include "bench_common.h"
#include "bench_engine.h"
#include "copt_ops.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

// The tensor is heap-allocated and the caller deletes it; values in [-8, 8) give the operators
// inputs of both signs.
_vtensor_* f32_tensor(_workspace_* ws, int c, int h, int w, uint32_t seed) {
  _vtensor_* t = new _vtensor_(ws, 1, c, h, w);
  const std::vector<float> v = bench::random_f32(size_t(c) * h * w, seed, -8.0f, 8.0f);
  std::copy(v.begin(), v.end(), t->f32_data(LAYOUT_NHWC, true));
  return t;
}

void BM_data_nhwc(benchmark::State& state) {
  bench::engine_ws w("COPT", static_cast<int>(state.range(0)));
  _vtensor_ in(&w.ws, 1, 3, 128, 128), out(&w.ws, 1, 3, 128, 128), mean(&w.ws, 1, 3, 1, 1);
  const std::vector<uint8_t> frame = bench::random_u8(3 * 128 * 128, 1);
  std::copy(frame.begin(), frame.end(), in.u8_data(LAYOUT_NHWC, true));
  float* m = mean.f32_data(LAYOUT_NHWC, true);
  m[0] = m[1] = m[2] = 128.0f;
  // The same in, out and mean tensors are reused each iteration, so only the operator call is
  // timed.
  for (auto _ : state) copt_ops_data_nhwc("data", &w.ws, &in, &out, &mean, 0.0078125f);
  // Each element reads 1 uint8 byte and writes a 4-byte float, hence 5 bytes per element.
  bench::set_throughput(state, in.count(), int64_t(in.count()) * 5);
}

void BM_relu_nhwc(benchmark::State& state) {
  bench::engine_ws w("COPT", static_cast<int>(state.range(0)));
  _vtensor_* in = f32_tensor(&w.ws, 16, 64, 64, 2);
  _vtensor_ out(&w.ws, 1, 16, 64, 64);
  for (auto _ : state) copt_ops_relu_nhwc("relu", &w.ws, in, &out);
  // Each float element is read once and written once, 8 bytes in all.
  bench::set_throughput(state, in->count(), int64_t(in->count()) * 8);
  // The input is deleted only after the loop and the counters, while the workspace w is still
  // alive.
  delete in;
}

void BM_reluma_nhwc(benchmark::State& state) {
  bench::engine_ws w("COPT", static_cast<int>(state.range(0)));
  _vtensor_* in = f32_tensor(&w.ws, 16, 64, 64, 3);
  _vtensor_ out(&w.ws, 1, 16, 64, 64);
  for (auto _ : state) copt_ops_reluma_nhwc("reluma", &w.ws, in, &out, 6.0f);
  bench::set_throughput(state, in->count(), int64_t(in->count()) * 8);
  delete in;
}

void BM_esum_nhwc(benchmark::State& state) {
  bench::engine_ws w("COPT", static_cast<int>(state.range(0)));
  _vtensor_* a = f32_tensor(&w.ws, 8, 32, 32, 4);
  _vtensor_* b = f32_tensor(&w.ws, 8, 32, 32, 5);
  _vtensor_ out(&w.ws, 1, 8, 32, 32);
  std::vector<_vtensor_*> inputs = {a, b};
  for (auto _ : state) copt_ops_esum_nhwc("esum", &w.ws, inputs, &out);
  // Two float inputs are read and one output is written per element, so 12 bytes each.
  bench::set_throughput(state, out.count(), int64_t(out.count()) * 12);
  delete a;
  delete b;
}

// Name replaces the function name in the output, and Arg passes the engine thread count as
// range(0).
BENCHMARK(BM_data_nhwc)->Name("data_nhwc/3x128x128")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_relu_nhwc)->Name("relu_nhwc/16x64x64")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_reluma_nhwc)->Name("reluma_nhwc/16x64x64")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_esum_nhwc)->Name("esum_nhwc/2x8x32x32")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
