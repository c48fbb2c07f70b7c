// The GPU backend on this machine's OpenCL device (PoCL's CPU device here,
// through the development device policy): the per-frame replay of a run
// list of small launches (the per-layer cost of the replayed networks), the
// convolution kernels on the portrait network's layers (GMAC/s), the
// blocking frame upload and the host-side weight packing (GB/s). Skipped
// without an OpenCL platform.
#include <CL/cl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_shapes.h"
#include "cl_device.h"
#include "cl_ops.h"
#include "cl_weights.h"
#include "half.h"
#include "ocl_mgr.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_memp.h"

namespace {

const bool kCacheDirSet = (setenv("POCL_CACHE_DIR", KVT_POCL_CACHE_DIR, 0), true);

// One workspace with the backend on the device, for the whole program. Kept
// to the end of the process, never torn down in the exit handlers: the OpenCL
// runtime's compiler may already be gone by then. Every benchmark waits for
// its queue before it returns.
_workspace_* gpu() {
  static _workspace_* ws = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    (void)kCacheDirSet;
    cl_uint platforms = 0;
    if (clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0) return nullptr;
    OclDevPolicy policy;
    policy.accept_any_device_type = true;
    policy.treat_unrecognised_as_supported = true;
    nnn_ocl_set_dev_policy(policy);
    ws = new _workspace_();
    impl_cl_image_fp16(ws);
    if (!ws->use_gpu) {
      delete ws;
      ws = nullptr;
    }
  }
  return ws;
}

std::unique_ptr<_vtensor_> tensor(_workspace_* ws, int n, int c, int h, int w, uint32_t seed, int layout) {
  auto t = std::make_unique<_vtensor_>(ws, n, c, h, w);
  float* data = t->f32_data(layout, true);
  const auto v = bench::random_f32(static_cast<size_t>(t->count()), seed, -1, 1);
  std::copy(v.begin(), v.end(), data);
  return t;
}

// Records the calls (both set-up passes) into the manager's run list.
template <typename F>
bool record(_workspace_* ws, F&& calls) {
  ws->prepare_run = true;
  bool ok = true;
  for (int pass = 0; pass < 2 && ok; ++pass) {
    ws->pass_index = pass;
    ws->runtime->ocl_mgr->ClearRunList();
    ok = calls() == 0;
  }
  ws->prepare_run = false;
  return ok;
}

// A frame of `layers` relu launches on 8-channel 32 x 32 images, replayed and
// waited for: the per-layer cost of the replay path.
void BM_ClReplay(benchmark::State& state) {
  _workspace_* ws = gpu();
  if (ws == nullptr) return state.SkipWithError("no OpenCL device");
  const int layers = static_cast<int>(state.range(0));
  auto a = tensor(ws, 1, 8, 32, 32, 1, LAYOUT_NHWC);
  auto b = std::make_unique<_vtensor_>(ws, 1, 8, 32, 32);
  cl_upload_image(a.get(), CL_MEM_READ_WRITE, LAYOUT_NHWC);
  std::vector<std::string> names;
  for (int i = 0; i < layers; ++i) names.push_back("replay/" + std::to_string(i));
  if (!record(ws, [&] {
        int r = 0;
        for (int i = 0; i < layers && r == 0; ++i) {
          r = cl_ops_reluma_gpu_fp16(names[i].c_str(), ws, i % 2 ? b.get() : a.get(),
                                     i % 2 ? a.get() : b.get(), 6);
        }
        return r;
      })) {
    return state.SkipWithError("recording failed");
  }
  nnnOCLMgr_t* mgr = ws->runtime->ocl_mgr;
  for (auto _ : state) {
    mgr->RunKernels();
    mgr->Finish();
  }
  // Items are layers: items_per_second is the replayed launches per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * layers);
}
BENCHMARK(BM_ClReplay)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One convolution of the portrait network, replayed.
void BM_ClConv(benchmark::State& state, bench::conv_shape s) {
  _workspace_* ws = gpu();
  if (ws == nullptr) return state.SkipWithError("no OpenCL device");
  const conv_geometry g = s.geometry();
  auto in = tensor(ws, 1, g.in_c, g.in_h, g.in_w, 2, LAYOUT_NHWC);
  auto out = std::make_unique<_vtensor_>(ws, 1, g.out_c, g.out_h, g.out_w);
  auto weight = tensor(ws, g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w, 3, LAYOUT_NCHW);
  auto bias = tensor(ws, 1, g.out_c, 1, 1, 4, LAYOUT_NCHW);
  cl_upload_image(in.get(), CL_MEM_READ_WRITE, LAYOUT_NHWC);
  const opp_conv p = s.record();
  const std::string name = "conv/" + s.name();
  if (!record(ws, [&] {
        return cl_ops_conv_gpu_fp16(name.c_str(), ws, in.get(), out.get(), weight.get(), bias.get(), &p);
      })) {
    return state.SkipWithError("recording failed");
  }
  nnnOCLMgr_t* mgr = ws->runtime->ocl_mgr;
  // The device compiles a kernel on its first launch: not part of the layer's time.
  mgr->RunKernels();
  mgr->Finish();
  for (auto _ : state) {
    mgr->RunKernels();
    mgr->Finish();
  }
  bench::report_rate(state, bench::rate::gmac, s.macs());
}
const int kConvRegistered = [] {
  for (const bench::conv_shape& s : bench::kPortraitConvs) {
    benchmark::RegisterBenchmark(("BM_ClConv/" + s.name()).c_str(), BM_ClConv, s)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  return 0;
}();

// The camera frame of a 256 x 256 network, uploaded as bytes and waited for.
void BM_ClFrameUpload(benchmark::State& state) {
  _workspace_* ws = gpu();
  if (ws == nullptr) return state.SkipWithError("no OpenCL device");
  auto frame = bench::random_u8(256 * 256 * 3, 5);
  _vtensor_ in(ws, 1, 3, 256, 256);
  for (auto _ : state) {
    in.bind_u8(frame.data(), 1, 3, 256, 256);
    benchmark::DoNotOptimize(cl_upload_buffer_u8(&in, CL_MEM_READ_WRITE));
  }
  bench::report_rate(state, bench::rate::gbyte, static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ClFrameUpload)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Host packing of fp16 weights into texel rows: 3 x 3, 64 -> 64.
void BM_ClPackWeights(benchmark::State& state) {
  _workspace_ ws;
  _vtensor_ weight(&ws, 64, 64, 3, 3), bias_tensor(&ws, 1, 64, 1, 1);
  const auto values = bench::random_f32(64 * 64 * 9, 6, -1, 1);
  std::vector<uint16_t> halves(values.size()), bias(64, 0);
  float_to_half(halves.data(), values.data(), static_cast<int>(values.size()));
  for (auto _ : state) {
    uint16_t* packed = pack_weights_half4(&ws, &weight, &bias_tensor, halves.data(), bias.data(), false);
    benchmark::DoNotOptimize(packed);
    ws_free(&ws, packed);
  }
  bench::report_rate(state, bench::rate::gbyte,
                     static_cast<int64_t>(halves.size()) * 2 + int64_t{weight.image_w} * weight.image_h * 8);
}
BENCHMARK(BM_ClPackWeights)->Unit(benchmark::kMicrosecond);

}  // namespace
