// The backends every conformance test runs, one row each, and the harness
// that gives a backend its tensors in its own data type and layout, runs one
// operator call the way a network runs it and reads the output back.
//
// Values cross backends unchanged: data are uint8 codes of one quantisation
// (real = scale * (code - zero point)) chosen so that every real is exact in
// float and in half; float backends take the reals, uint8 backends the codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "op_traits.h"
#include "ref_layout.h"
#include "ref_pool.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "workspace.h"

namespace conformance {

enum class data_type { f32, f16, u8 };

// Allowed distance from the reference. uint8 outputs: `codes` from the
// unrounded reference code. Float outputs: abs + rel x magnitude, with
// rel = rel_fixed + rel_per_tap x (taps + 3) for a convolution (magnitude:
// |bias| plus the sum of |w x| over the taps) and rel_fixed x |want| for an
// average.
struct tolerance {
  double codes = 0;
  double abs = 0;
  double rel_fixed = 0;
  double rel_per_tap = 0;
};

// The operator entries a backend registers (NULL: none).
struct entries {
  OPS_CONV_FUNC conv = nullptr;
  OPS_MAXPOOLING_FUNC maxpool = nullptr;
  OPS_POOLING_FUNC avgpool = nullptr;
  OPS_MULTI_INPUT_FUNC esum = nullptr;
  OPS_UNARY_FUNC relu = nullptr;
  OPS_UNARY_F32_FUNC reluma = nullptr;
};

struct backend {
  const char* name = "";  // its registration's name
  entries entry;
  int layout = testsupport::kNCHW;  // of inputs and outputs
  data_type type = data_type::f32;
  tolerance conv_tolerance;
  tolerance avg_tolerance;
  tolerance esum_tolerance;
  tolerance requant_tolerance;  // an activation written in another quantisation
  // What a max window with no input cell gives, in output units (codes for
  // uint8), and the index it records (-1: any cell the backend chooses).
  double empty_max = 0;
  int64_t empty_index = 0;
  // An average's divisor; raises_pads: the bottom and right pads count as at
  // least the top and left ones.
  testsupport::avg_divisor divisor = testsupport::avg_divisor::full_window;
  bool raises_pads = false;
  // reluma ignores its maximum: the clip comes from the output's range, as
  // the network sets it (min 0, max the maximum, zero point 0).
  bool clips_by_output_range = false;
  bool index = false;  // max pooling fills an index tensor on the host
  bool gpu = false;    // runs on the OpenCL device; skipped without one
  // Registration into a fresh CPU workspace (kThreads threads), and its
  // teardown (NULL: none); the GPU row shares the process's device workspace.
  void (*open)(_workspace_*) = nullptr;
  void (*close)(_workspace_*) = nullptr;
  // Shapes outside what the backend computes (its own tests hold its
  // refusals), as `limits` says.
  bool (*takes_conv)(const conv_geometry&) = nullptr;
  bool (*takes_pool)(const pool_geometry&, bool average) = nullptr;
  // A convolution whose output is the top-left part of its grid (fewer rows
  // or columns): computed, or refused with an ERROR line before anything is
  // written.
  bool computes_part_of_grid = true;
  const char* limits = "";
};

const std::vector<backend>& backends();
std::ostream& operator<<(std::ostream& os, const backend& b);

// The quantisation every data tensor is written in.
// CPU workspaces run threaded, as on the phone.
constexpr int kThreads = 3;
constexpr float kDataScale = 1.0f / 64;
constexpr int32_t kDataZeroPoint = 128;
constexpr float kWeightScale = 1.0f / 128;
constexpr int32_t kWeightZeroPoint = 128;
// Room past a guarded output for what a layer that misreads its output size
// writes there, so that the test reports it instead of corrupting the heap.
constexpr size_t kGuardBytes = 16384;

// real = scale * (code - zero point), exact in float for these quantisations.
std::vector<float> reals(const std::vector<uint8_t>& codes, float scale, int32_t zero_point);

class harness {
 public:
  explicit harness(const backend& b);
  ~harness();
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  _workspace_* ws() const { return ws_; }
  // NCHW codes in quantisation `q`, stored in the backend's layout (float
  // backends take the reals).
  _vtensor_* data(const testsupport::shape4& s, const std::vector<uint8_t>& codes,
                  testsupport::quant q = {kDataScale, kDataZeroPoint});
  // NCHW filter codes in kWeight quantisation.
  _vtensor_* weights(const testsupport::shape4& s, const std::vector<uint8_t>& codes);
  // Bias as int32 in the accumulator's scale (kData x kWeight).
  _vtensor_* bias(const std::vector<int32_t>& values);
  // An output whose pending quantisation is `q` (uint8 backends only).
  _vtensor_* output(const testsupport::shape4& s, testsupport::quant q = {kDataScale, kDataZeroPoint});
  // An output already holding a sentinel, followed on the host by kGuardBytes
  // of it (a GPU image has nothing past its end to guard).
  _vtensor_* guarded_output(const testsupport::shape4& s,
                            testsupport::quant q = {kDataScale, kDataZeroPoint});
  // Whether the sentinel past a guarded output is intact; `with_output`: the
  // output's own values too.
  bool untouched(_vtensor_* guarded, bool with_output);
  // An index output, empty until the operator shapes it.
  _vtensor_* index(const testsupport::shape4& s);
  // The set-up pass, then the run: the first failing result, else 0. `call`
  // takes the layer's name (unique in the process, as the GPU backend needs).
  int run(const std::function<int(const char*)>& call);
  // The output in the backend's layout: reals for float backends, codes for uint8.
  std::vector<double> read(_vtensor_* out);

 private:
  const backend& b_;
  std::unique_ptr<_workspace_> own_;
  _workspace_* ws_ = nullptr;
  std::unique_ptr<testsupport::TensorSet> tensors_;
  std::vector<std::unique_ptr<_vtensor_>> device_tensors_;
  struct guarded {
    _vtensor_* t;
    std::vector<unsigned char> bytes;  // the output's, then the guard
  };
  std::vector<guarded> guarded_;
};

// Skips a GPU row without an OpenCL platform (fails when one exists but the
// backend cannot set up on it).
bool gpu_missing(const backend& b);

}  // namespace conformance
