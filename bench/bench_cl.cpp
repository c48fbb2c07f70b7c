// The GPU backend on this machine's OpenCL device (PoCL's CPU device here,
// through the development device policy): the per-frame replay of a run
// list of small launches (the per-layer cost of the replayed networks), the
// convolution kernels at network shapes, the blocking frame upload and the
// host-side weight packing. Skipped without an OpenCL platform.
#include <CL/cl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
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

// One convolution of a network shape, replayed: args in_c, out_c, size, kernel, group.
void BM_ClConv(benchmark::State& state) {
  _workspace_* ws = gpu();
  if (ws == nullptr) return state.SkipWithError("no OpenCL device");
  const int cin = static_cast<int>(state.range(0)), cout = static_cast<int>(state.range(1));
  const int size = static_cast<int>(state.range(2)), k = static_cast<int>(state.range(3));
  const int group = static_cast<int>(state.range(4));
  auto in = tensor(ws, 1, cin, size, size, 2, LAYOUT_NHWC);
  auto out = std::make_unique<_vtensor_>(ws, 1, cout, size, size);
  auto weight = tensor(ws, cout, group == 1 ? cin : 1, k, k, 3, LAYOUT_NCHW);
  auto bias = tensor(ws, 1, cout, 1, 1, 4, LAYOUT_NCHW);
  cl_upload_image(in.get(), CL_MEM_READ_WRITE, LAYOUT_NHWC);
  opp_conv p = {};
  p.kernel_h = p.kernel_w = k;
  p.pad_top = p.pad_left = p.pad_bottom = p.pad_right = k / 2;
  p.stride_h = p.stride_w = p.dilation_h = p.dilation_w = 1;
  p.group = group;
  const std::string name = "conv/" + std::to_string(cin) + "/" + std::to_string(cout) + "/" +
                           std::to_string(size) + "/" + std::to_string(k) + "/" + std::to_string(group);
  if (!record(ws, [&] {
        return cl_ops_conv_gpu_fp16(name.c_str(), ws, in.get(), out.get(), weight.get(), bias.get(), &p);
      })) {
    return state.SkipWithError("recording failed");
  }
  nnnOCLMgr_t* mgr = ws->runtime->ocl_mgr;
  for (auto _ : state) {
    mgr->RunKernels();
    mgr->Finish();
  }
  const int64_t macs = static_cast<int64_t>(size) * size * cout * k * k * (group == 1 ? cin : 1);
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(macs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(bench::shape_name(1, cin, size, size) + " -> " + std::to_string(cout) + " k" +
                 std::to_string(k) + (group == 1 ? "" : " depthwise"));
}
BENCHMARK(BM_ClConv)
    ->Args({3, 16, 128, 3, 1})
    ->Args({32, 32, 64, 3, 1})
    ->Args({64, 64, 32, 1, 1})
    ->Args({64, 64, 64, 3, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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
  bench::set_throughput(state, static_cast<int64_t>(frame.size()), static_cast<int64_t>(frame.size()));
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
  bench::set_throughput(
      state, static_cast<int64_t>(halves.size()),
      static_cast<int64_t>(halves.size()) * 2 + int64_t{weight.image_w} * weight.image_h * 8);
}
BENCHMARK(BM_ClPackWeights)->Unit(benchmark::kMicrosecond);

}  // namespace
