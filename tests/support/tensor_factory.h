// Engine tensors for tests: made from plain vectors in a chosen layout, with
// their quantisation, and read back as plain vectors.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ref_layout.h"
#include "vtensor.h"
#include "workspace.h"

namespace testsupport {

// A uint8 quantisation: real = scale * (code - zero_point). The tensor's
// min and max are those of codes 0 and 255.
struct quant {
  float scale = 1.0f;
  int32_t zero_point = 0;
};

void set_quant(_vtensor_* t, quant q);       // the current one, what inputs are read with
void set_next_quant(_vtensor_* t, quant q);  // the pending one, what outputs are written in
shape4 shape_of(const _vtensor_* t);

// The tensors of one test, freed with the set, all owned by one workspace
// (the set's own unless one is given).
class TensorSet {
 public:
  TensorSet();
  explicit TensorSet(_workspace_* ws);
  ~TensorSet();
  TensorSet(const TensorSet&) = delete;
  TensorSet& operator=(const TensorSet&) = delete;

  _workspace_* ws() const { return ws_; }

  // Shape only, no storage and no layout.
  _vtensor_* empty(const shape4& s);
  // Holding `values` (in `layout`'s order) in storage the tensor owns.
  _vtensor_* f32(const shape4& s, int layout, const std::vector<float>& values);
  _vtensor_* u8(const shape4& s, int layout, const std::vector<uint8_t>& values, quant q = {});
  _vtensor_* i32(const shape4& s, int layout, const std::vector<int32_t>& values);
  // Outputs already holding `fill` everywhere, to see what an operator
  // wrote or that it wrote nothing; `next` is the pending quantisation.
  _vtensor_* f32_output(const shape4& s, int layout, float fill = std::numeric_limits<float>::quiet_NaN());
  _vtensor_* u8_output(const shape4& s, int layout, quant next = {}, uint8_t fill = 0xA5);

 private:
  std::unique_ptr<_workspace_> own_ws_;
  _workspace_* ws_;
  std::vector<std::unique_ptr<_vtensor_>> tensors_;  // destroyed before own_ws_
};

// The tensor's values in `layout`, through its accessors (which convert its
// storage in place); empty, with a test failure, when they cannot be had.
std::vector<float> read_f32(_vtensor_* t, int layout);
std::vector<uint8_t> read_u8(_vtensor_* t, int layout);
std::vector<int32_t> read_i32(_vtensor_* t, int layout);

}  // namespace testsupport
