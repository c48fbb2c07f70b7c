/*
 * Describes each kernel backend the conformance tests run on, float copt and COPT, uint8 QOPT,
 * lowp and LOWP, and with KVT_CONFORMANCE_CL a half-precision GPU backend, each with its layout,
 * element type, tolerances, limits and the geometries it takes. A harness wraps one backend: on
 * the CPU it owns a workspace the backend opens, on the GPU it borrows a shared one. Tests build
 * tensors from NCHW uint8 codes, call run, then check results through read or untouched; every
 * tensor lives as long as its harness.
 */
#include "backends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "copt_ops.h"
#include "lowp_ops.h"
#include "qopt_ops.h"
#ifdef KVT_CONFORMANCE_CL
#include "cl_ops.h"
#include "cl_test_util.h"
#endif

namespace conformance {

using testsupport::avg_divisor;
using testsupport::kNCHW;
using testsupport::kNHWC;
using testsupport::shape4;

namespace {

// Geometry filters a backend uses to take or skip a case; undilated takes only a dilation of 1 in
// both directions.
bool any_conv(const conv_geometry&) { return true; }
bool undilated(const conv_geometry& g) { return g.dilation_h == 1 && g.dilation_w == 1; }
bool any_pool(const pool_geometry&, bool) { return true; }

#ifdef KVT_CONFORMANCE_CL
bool single_image_undilated(const conv_geometry& g) { return g.batch == 1 && undilated(g); }
// The device sizes an average's output from the top and left pads, rounding up.
int device_extent(int in, int pad, int kernel, int stride) {
  // For in 5, pad 1, kernel 2, stride 2 this gives ceil(5 / 2) + 1 = 4.
  return static_cast<int>(std::ceil(static_cast<float>(in + 2 * pad - kernel) / static_cast<float>(stride))) +
         1;
}
// Max pools need only a single image; an average is taken only when its output size equals the
// device's size in both directions.
bool device_pool(const pool_geometry& g, bool average) {
  if (!average) return g.batch == 1;
  return g.batch == 1 && g.out_h == device_extent(g.in_h, g.pad_top, g.kernel_h, g.stride_h) &&
         g.out_w == device_extent(g.in_w, g.pad_left, g.kernel_w, g.stride_w);
}
#endif

constexpr tolerance kFloatConv{0, 0, 0, FLT_EPSILON};
constexpr tolerance kFloatAverage{0, 1e-6, 1e-5, 0};
constexpr tolerance kFloatSum{0, 0, 4 * FLT_EPSILON, 0};
// uint8 outputs: the requantisation's rounding plus its fixed-point error;
// averages divide by a fixed-point reciprocal; sums round each input's share.
constexpr tolerance kCodes{0.6, 0, 0, 0};
constexpr tolerance kAverageCodes{0.52, 0, 0, 0};
constexpr tolerance kSumCodes{1, 0, 0, 0};
// Half outputs: the rounding of a half plus float sums.
constexpr tolerance kHalfConv{0, 1e-7, 1.0 / 1024 + 1e-5, 0};
constexpr tolerance kHalfAverage{0, 1e-7, 1.0 / 1024, 0};

// The float backends as impl_init registers them, with the pools it sets up.
void open_copt(_workspace_* ws) {
  // No-op network callbacks, so the call only sets up the backends and their pools; the
  // expectation flags a non-zero return.
  auto net_init = [](_workspace_*) -> int32_t { return 0; };
  auto net_run = [](_workspace_*, int32_t) -> int32_t { return 0; };
  auto net_uninit = [] {};
  EXPECT_EQ(impl_init(ws, net_init, net_run, net_uninit, "copt|COPT", ws->nthread, nullptr, 0, 0), 0);
}
// Registers both lowp layouts, so lowp and LOWP share this opener and lowp_uninit.
void open_lowp(_workspace_* ws) {
  impl_lowp_nchw(ws);
  impl_lowp_nhwc(ws);
}

// Fields shared by copt and COPT; make_table then sets the entries and, where needed, a narrower
// filter and limits.
backend float_backend(const char* name, int layout) {
  backend b;
  b.name = name;
  b.layout = layout;
  b.type = data_type::f32;
  b.conv_tolerance = kFloatConv;
  b.avg_tolerance = kFloatAverage;
  b.esum_tolerance = kFloatSum;
  b.empty_max = -FLT_MAX;
  b.empty_index = 0;
  b.divisor = avg_divisor::inside_input;
  b.index = true;
  b.takes_conv = any_conv;
  b.takes_pool = any_pool;
  b.open = open_copt;
  b.close = impl_uninit;
  return b;
}

// Shared by the three uint8 backends; it sets no opener or closer, so each caller assigns its own.
backend uint8_backend(const char* name, int layout) {
  backend b;
  b.name = name;
  b.layout = layout;
  b.type = data_type::u8;
  b.conv_tolerance = kCodes;
  b.avg_tolerance = kAverageCodes;
  b.esum_tolerance = kSumCodes;
  b.requant_tolerance = kCodes;
  b.clips_by_output_range = true;
  b.empty_max = 0;  // code 0
  b.divisor = avg_divisor::inside_padded;
  b.raises_pads = true;
  b.index = true;
  b.takes_conv = any_conv;
  b.takes_pool = any_pool;
  return b;
}

std::vector<backend> make_table() {
  std::vector<backend> t;

  backend copt = float_backend("copt", kNCHW);
  copt.entry = {copt_ops_conv_nchw, copt_ops_maxpooling_nchw, copt_ops_avgpooling_nchw,
                copt_ops_esum_nchw, copt_ops_relu_nchw,       nullptr};
  copt.takes_conv = undilated;
  copt.limits = "no dilated convolution; no reluma";
  t.push_back(copt);

  backend COPT = float_backend("COPT", kNHWC);
  COPT.entry = {copt_ops_conv_nhwc, copt_ops_maxpooling_nhwc, copt_ops_avgpooling_nhwc,
                copt_ops_esum_nhwc, copt_ops_relu_nhwc,       copt_ops_reluma_nhwc};
  t.push_back(COPT);

  backend QOPT = uint8_backend("QOPT", kNHWC);
  QOPT.entry = {qopt_ops_conv_nhwc, qopt_ops_maxpooling_nhwc, qopt_ops_avgpooling_nhwc,
                qopt_ops_esum_nhwc, qopt_ops_relu_nhwc,       qopt_ops_reluma_nhwc};
  // Besides its entries, QOPT overrides only the empty index and the opener.
  QOPT.empty_index = -1;
  QOPT.open = impl_qopt_nhwc;
  t.push_back(QOPT);

  backend lowp = uint8_backend("lowp", kNCHW);
  lowp.computes_part_of_grid = false;
  lowp.limits = "outputs of the complete grid only";
  lowp.open = open_lowp;
  lowp.close = lowp_uninit;
  lowp.entry = {lowp_ops_conv, lowp_ops_maxpooling, lowp_ops_avgpooling,
                lowp_ops_esum, lowp_ops_relu,       lowp_ops_reluma};
  t.push_back(lowp);

  backend LOWP = uint8_backend("LOWP", kNHWC);
  LOWP.computes_part_of_grid = false;
  LOWP.limits = lowp.limits;
  LOWP.open = open_lowp;
  LOWP.close = lowp_uninit;
  LOWP.entry = {lowp_ops_conv_nhwc, lowp_ops_maxpooling_nhwc, lowp_ops_avgpooling_nhwc,
                lowp_ops_esum_nhwc, lowp_ops_relu_nhwc,       lowp_ops_reluma_nhwc};
  t.push_back(LOWP);

#ifdef KVT_CONFORMANCE_CL
  // The GPU backend is filled field by field and has no open or close; the harness borrows the
  // shared GPU workspace for it.
  backend cl;
  cl.name = "cl_image16";
  cl.entry = {cl_ops_conv_gpu_fp16, cl_ops_maxpooling_gpu_fp16, cl_ops_avgpooling_gpu_fp16,
              cl_ops_esum_gpu_fp16, cl_ops_relu_gpu_fp16,       cl_ops_reluma_gpu_fp16};
  cl.layout = kNHWC;
  cl.type = data_type::f16;
  cl.conv_tolerance = kHalfConv;
  cl.avg_tolerance = kHalfAverage;
  cl.esum_tolerance = kHalfAverage;
  cl.empty_max = 0;
  cl.empty_index = -1;
  cl.divisor = avg_divisor::full_window;
  cl.index = false;
  cl.gpu = true;
  cl.takes_conv = single_image_undilated;
  cl.takes_pool = device_pool;
  cl.limits =
      "one image, no dilation; averages sized from the top and left pads, rounded up; indices stay on the "
      "device";
  t.push_back(cl);
#endif
  return t;
}

}  // namespace

// Dequantises each code as scale * (code - zero_point): with scale 0.5 and zero point 128, code
// 130 gives 1.0 and code 0 gives -64.
std::vector<float> reals(const std::vector<uint8_t>& codes, float scale, int32_t zero_point) {
  std::vector<float> r(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) r[i] = scale * static_cast<float>(int32_t(codes[i]) - zero_point);
  return r;
}

// Built once on the first call; the reference it returns stays valid for the rest of the run.
const std::vector<backend>& backends() {
  static const std::vector<backend> table = make_table();
  return table;
}

// Lets gtest messages show a backend by its name.
std::ostream& operator<<(std::ostream& os, const backend& b) { return os << b.name; }

// Without KVT_CONFORMANCE_CL every GPU backend counts as missing; with it, only when no platform
// is present.
bool gpu_missing(const backend& b) {
#ifdef KVT_CONFORMANCE_CL
  return b.gpu && !cltest::platform_present();
#else
  return b.gpu;
#endif
}

// On the GPU the harness neither owns a workspace nor creates tensors_, so every method branches
// on the backend before touching tensors_.
harness::harness(const backend& b) : b_(b) {
  if (b.gpu) {
#ifdef KVT_CONFORMANCE_CL
    ws_ = cltest::gpu_workspace();
#endif
    return;
  }
  own_ = std::make_unique<_workspace_>();
  ws_ = own_.get();
  // The thread count is set before open, since open_copt passes ws->nthread to impl_init; the
  // tensor set comes after, on the opened workspace.
  ws_->nthread = kThreads;
  b.open(ws_);
  tensors_ = std::make_unique<testsupport::TensorSet>(ws_);
}

// Tensors are released before the backend is closed, and only an owned workspace is closed; the
// borrowed GPU one is left alone.
harness::~harness() {
  tensors_.reset();
  if (own_ && b_.close) b_.close(ws_);
}

// codes are in NCHW order and are permuted into the backend's layout; uint8 backends keep them
// with q, float ones get dequantised values, and the GPU always takes NHWC.
_vtensor_* harness::data(const shape4& s, const std::vector<uint8_t>& codes, testsupport::quant q) {
  if (b_.type == data_type::u8)
    return tensors_->u8(s, b_.layout, testsupport::permute(codes, kNCHW, b_.layout, s), q);
  const std::vector<float> values = reals(codes, q.scale, q.zero_point);
  if (b_.type == data_type::f32)
    return tensors_->f32(s, b_.layout, testsupport::permute(values, kNCHW, b_.layout, s));
#ifdef KVT_CONFORMANCE_CL
  device_tensors_.push_back(cltest::make_tensor(ws_, s.n, s.c, s.h, s.w, "x"));
  cltest::upload_nhwc(device_tensors_.back().get(), testsupport::permute(values, kNCHW, kNHWC, s));
  return device_tensors_.back().get();
#else
  return nullptr;
#endif
}

_vtensor_* harness::weights(const shape4& s, const std::vector<uint8_t>& codes) {
  // Weights stay NCHW on every backend and use the fixed weight quantisation, not the caller's.
  if (b_.type == data_type::u8) return tensors_->u8(s, kNCHW, codes, {kWeightScale, kWeightZeroPoint});
  const std::vector<float> values = reals(codes, kWeightScale, kWeightZeroPoint);
  if (b_.type == data_type::f32) return tensors_->f32(s, kNCHW, values);
#ifdef KVT_CONFORMANCE_CL
  device_tensors_.push_back(cltest::make_tensor(ws_, s.n, s.c, s.h, s.w, "weight"));
  cltest::set_host_nchw(device_tensors_.back().get(), values);
  return device_tensors_.back().get();
#else
  return nullptr;
#endif
}

// One value per channel, shape 1 x C x 1 x 1; uint8 backends take the int32 values, the others
// each value times kDataScale * kWeightScale, the scale of a data-times-weight product.
_vtensor_* harness::bias(const std::vector<int32_t>& values) {
  const shape4 s{1, static_cast<int>(values.size()), 1, 1};
  if (b_.type == data_type::u8) return tensors_->i32(s, kNCHW, values);
  std::vector<float> r(values.size());
  for (size_t i = 0; i < values.size(); ++i) r[i] = static_cast<float>(values[i]) * kDataScale * kWeightScale;
  if (b_.type == data_type::f32) return tensors_->f32(s, kNCHW, r);
#ifdef KVT_CONFORMANCE_CL
  device_tensors_.push_back(cltest::make_tensor(ws_, s.n, s.c, s.h, s.w, "bias"));
  cltest::set_host_nchw(device_tensors_.back().get(), r);
  return device_tensors_.back().get();
#else
  return nullptr;
#endif
}

_vtensor_* harness::output(const shape4& s, testsupport::quant q) {
  if (b_.type == data_type::u8) return tensors_->u8_output(s, b_.layout, q);
  if (b_.type == data_type::f32) return tensors_->f32_output(s, b_.layout);
#ifdef KVT_CONFORMANCE_CL
  device_tensors_.push_back(cltest::make_tensor(ws_, s.n, s.c, s.h, s.w, "y"));
  return device_tensors_.back().get();
#else
  return nullptr;
#endif
}

namespace {

// What a guarded output holds before the call: 0xA5 in uint8, NaN in float;
// on the GPU a half no case computes exactly.
constexpr float kSentinelHalf = -3.25f;
// Floats are written four bytes at a time, so a tail shorter than a float keeps its prior bytes;
// untouched fills its comparison buffer the same way.
void fill_sentinel(std::vector<unsigned char>* bytes, data_type type) {
  if (type == data_type::u8) {
    std::fill(bytes->begin(), bytes->end(), 0xA5);
    return;
  }
  const float nan = std::nanf("");
  for (size_t i = 0; i + sizeof nan <= bytes->size(); i += sizeof nan)
    std::memcpy(bytes->data() + i, &nan, sizeof nan);
}

}  // namespace

// On the GPU the output is filled with kSentinelHalf and has no guard; on the CPU the tensor is
// bound to a sentinel-filled buffer kGuardBytes longer than the output.
_vtensor_* harness::guarded_output(const shape4& s, testsupport::quant q) {
  if (b_.gpu) {
    _vtensor_* t = output(s, q);
#ifdef KVT_CONFORMANCE_CL
    cltest::upload_nhwc(t, std::vector<float>(s.count(), kSentinelHalf));
#endif
    return t;
  }
  const size_t element = b_.type == data_type::u8 ? 1 : sizeof(float);
  guarded_.push_back({tensors_->empty(s), std::vector<unsigned char>(s.count() * element + kGuardBytes)});
  guarded& g = guarded_.back();
  fill_sentinel(&g.bytes, b_.type);
  const bool nchw = b_.layout == kNCHW;
  if (b_.type == data_type::u8) {
    if (nchw)
      g.t->bind_u8_nchw(g.bytes.data(), s.n, s.c, s.h, s.w);
    else
      g.t->bind_u8(g.bytes.data(), s.n, s.c, s.h, s.w);
    testsupport::set_next_quant(g.t, q);
  } else {
    float* data = reinterpret_cast<float*>(g.bytes.data());
    if (nchw)
      g.t->bind_f32_nchw(data, s.n, s.c, s.h, s.w);
    else
      g.t->bind_f32(data, s.n, s.c, s.h, s.w);
  }
  return g.t;
}

// with_output checks the whole buffer, output included; without it only the guard bytes after the
// output, catching writes past its end. On the GPU only the output itself can be checked.
bool harness::untouched(_vtensor_* out, bool with_output) {
  if (b_.gpu) {
    if (!with_output) return true;
#ifdef KVT_CONFORMANCE_CL
    const std::vector<float> v = cltest::read_image(out);
    return std::all_of(v.begin(), v.end(), [](float x) { return x == kSentinelHalf; });
#else
    return false;
#endif
  }
  for (const guarded& g : guarded_) {
    if (g.t != out) continue;
    std::vector<unsigned char> want(g.bytes.size());
    fill_sentinel(&want, b_.type);
    const size_t from = with_output ? 0 : g.bytes.size() - kGuardBytes;
    return std::equal(g.bytes.begin() + from, g.bytes.end(), want.begin() + from);
  }
  // A tensor that guarded_output did not make fails the test and counts as touched.
  ADD_FAILURE() << "not a guarded output";
  return false;
}

_vtensor_* harness::index(const shape4& s) {
  if (!b_.gpu) return tensors_->empty(s);
#ifdef KVT_CONFORMANCE_CL
  device_tensors_.push_back(cltest::make_tensor(ws_, s.n, s.c, s.h, s.w, "index"));
  return device_tensors_.back().get();
#else
  return nullptr;
#endif
}

// The counter is shared by every harness, so each layer gets its own name, such as
// conformance/QOPT/3. On the CPU the first call only prepares, with prepare_run set, and the
// second runs only if the first returned 0; the GPU records the call and replays it.
int harness::run(const std::function<int(const char*)>& call) {
  static int layers = 0;
  const std::string name = std::string("conformance/") + b_.name + "/" + std::to_string(layers++);
  if (b_.gpu) {
#ifdef KVT_CONFORMANCE_CL
    return cltest::record_and_replay(ws_, [&] { return call(name.c_str()); });
#else
    return -1;
#endif
  }
  ws_->prepare_run = true;
  int r = call(name.c_str());
  ws_->prepare_run = false;
  if (r == 0) r = call(name.c_str());
  return r;
}

// Outputs come back as doubles: uint8 backends give raw codes, not dequantised values, and without
// KVT_CONFORMANCE_CL a GPU read yields an empty vector.
std::vector<double> harness::read(_vtensor_* out) {
  std::vector<double> v;
  if (b_.type == data_type::u8) {
    for (uint8_t c : testsupport::read_u8(out, b_.layout)) v.push_back(c);
  } else if (b_.type == data_type::f32) {
    for (float x : testsupport::read_f32(out, b_.layout)) v.push_back(x);
  } else {
#ifdef KVT_CONFORMANCE_CL
    for (float x : cltest::read_image(out)) v.push_back(x);
#endif
  }
  return v;
}

}  // namespace conformance
