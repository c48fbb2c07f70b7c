// The backends every conformance test runs, one row each, and the harness
// that gives a backend its tensors in its own data type and layout, runs one
// operator call the way a network runs it and reads the output back.
//
// Values cross backends unchanged: data are uint8 codes of one quantisation
// (real = scale * (code - zero point)) chosen so that every real is exact in
// float and in half; float backends take the reals, uint8 backends the codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ref_layout.h"
#include "ref_pool.h"
#include "tensor_factory.h"
#include "vtensor.h"
#include "workspace.h"

struct opp_conv;
struct opp_pooling;

namespace conformance {

using conv_fn = int (*)(const char*, _workspace_*, _vtensor_*, _vtensor_*, _vtensor_*, _vtensor_*,
                        const opp_conv*);
using maxpool_fn = int (*)(const char*, _workspace_*, _vtensor_*, _vtensor_*, _vtensor_*, const opp_pooling*);
using avgpool_fn = int (*)(const char*, _workspace_*, _vtensor_*, _vtensor_*, const opp_pooling*);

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

struct backend {
  const char* name;  // its registration's name
  int layout;        // of inputs and outputs
  data_type type;
  conv_fn conv;
  maxpool_fn maxpool;
  avgpool_fn avgpool;
  tolerance conv_tolerance;
  tolerance avg_tolerance;
  // What a max window with no input cell gives, in output units (codes for
  // uint8), and the index it records (-1: any cell the backend chooses).
  double empty_max;
  int64_t empty_index;
  // An average's divisor; raises_pads: the bottom and right pads count as at
  // least the top and left ones.
  testsupport::avg_divisor divisor;
  bool raises_pads;
  bool index;  // max pooling fills an index tensor on the host
  bool gpu;    // runs on the OpenCL device; skipped without one
  // Shapes outside what the backend computes (its own tests hold its
  // refusals); the reason is printed with the skip.
  bool (*takes_conv)(const conv_geometry&);
  bool (*takes_pool)(const pool_geometry&, bool average);
  const char* limits;
};

const std::vector<backend>& backends();
std::ostream& operator<<(std::ostream& os, const backend& b);

// The quantisation every data tensor is written in.
constexpr float kDataScale = 1.0f / 64;
constexpr int32_t kDataZeroPoint = 128;
constexpr float kWeightScale = 1.0f / 128;
constexpr int32_t kWeightZeroPoint = 128;

class harness {
 public:
  explicit harness(const backend& b);
  ~harness();
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  _workspace_* ws() const { return ws_; }
  // NCHW codes in kData quantisation, stored in the backend's layout.
  _vtensor_* data(const testsupport::shape4& s, const std::vector<uint8_t>& codes);
  // NCHW filter codes in kWeight quantisation.
  _vtensor_* weights(const testsupport::shape4& s, const std::vector<uint8_t>& codes);
  // Bias as int32 in the accumulator's scale (kData x kWeight).
  _vtensor_* bias(const std::vector<int32_t>& values);
  // An output whose pending quantisation is `q` (uint8 backends only).
  _vtensor_* output(const testsupport::shape4& s, testsupport::quant q = {kDataScale, kDataZeroPoint});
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
};

// Skips a GPU row without an OpenCL platform (fails when one exists but the
// backend cannot set up on it).
bool gpu_missing(const backend& b);

}  // namespace conformance
