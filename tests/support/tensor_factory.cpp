/*
 * Turns plain vectors into engine tensors and reads them back. The fill and read helpers take a
 * getter for the typed storage in a layout. Each checks the element count or the pointer and, on a
 * mismatch or null, records a non-fatal gtest failure and returns the tensor unfilled or an empty
 * vector, so one bad case does not end the test. Writing getters pass true to the tensor's data
 * accessors and readers pass false. TensorSet builds every tensor on its workspace and keeps
 * ownership until it is destroyed.
 */
#include "tensor_factory.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testsupport {

namespace {

template <typename T, typename Get>
_vtensor_* filled(_vtensor_* t, int layout, const std::vector<T>& values, Get&& get) {
  if (values.size() != shape_of(t).count()) {
    // The tensor is still returned, unfilled, so the caller goes on and the failure text can be
    // matched by EXPECT_NONFATAL_FAILURE.
    ADD_FAILURE() << values.size() << " values for a tensor of " << shape_of(t);
    return t;
  }
  T* p = get(t, layout);
  if (!p) {
    ADD_FAILURE() << "no storage for a tensor of " << shape_of(t) << " in layout " << layout;
    return t;
  }
  std::copy(values.begin(), values.end(), p);
  return t;
}

template <typename T, typename Get>
std::vector<T> read(_vtensor_* t, int layout, Get&& get) {
  const T* p = get(t, layout);
  if (!p) {
    ADD_FAILURE() << "the tensor's values cannot be had in layout " << layout;
    return {};
  }
  return std::vector<T>(p, p + shape_of(t).count());
}

float* f32_of(_vtensor_* t, int layout) { return t->f32_data(layout, true); }
uint8_t* u8_of(_vtensor_* t, int layout) { return t->u8_data(layout, true); }
int32_t* i32_of(_vtensor_* t, int layout) { return t->i32_data(layout, true); }

}  // namespace

void set_quant(_vtensor_* t, quant q) {
  // Example: scale 0.5 and zero point 100 give min 0.5 * -100 = -50 and max 0.5 * 155 = 77.5.
  t->set_quant(q.scale * (0 - q.zero_point), q.scale * (255 - q.zero_point), q.scale, q.zero_point);
}

void set_next_quant(_vtensor_* t, quant q) {
  t->set_next_quant(q.scale * (0 - q.zero_point), q.scale * (255 - q.zero_point), q.scale, q.zero_point);
}

shape4 shape_of(const _vtensor_* t) { return {t->n, t->c, t->h, t->w}; }

// ws_ can read own_ws_ here only because own_ws_ is declared before it.
TensorSet::TensorSet() : own_ws_(new _workspace_), ws_(own_ws_.get()) {}
TensorSet::TensorSet(_workspace_* ws) : ws_(ws) {}
// Clearing in the body frees each tensor while the workspace it was built on still exists.
TensorSet::~TensorSet() { tensors_.clear(); }

_vtensor_* TensorSet::empty(const shape4& s) {
  tensors_.emplace_back(new _vtensor_(ws_, s.n, s.c, s.h, s.w));
  return tensors_.back().get();
}

_vtensor_* TensorSet::f32(const shape4& s, int layout, const std::vector<float>& values) {
  return filled(empty(s), layout, values, f32_of);
}

_vtensor_* TensorSet::u8(const shape4& s, int layout, const std::vector<uint8_t>& values, quant q) {
  _vtensor_* t = filled(empty(s), layout, values, u8_of);
  set_quant(t, q);
  return t;
}

_vtensor_* TensorSet::i32(const shape4& s, int layout, const std::vector<int32_t>& values) {
  return filled(empty(s), layout, values, i32_of);
}

_vtensor_* TensorSet::f32_output(const shape4& s, int layout, float fill) {
  return f32(s, layout, std::vector<float>(s.count(), fill));
}

_vtensor_* TensorSet::u8_output(const shape4& s, int layout, quant next, uint8_t fill) {
  // The current quantisation stays the default, scale 1 and zero point 0; only the pending one
  // takes `next`.
  _vtensor_* t = u8(s, layout, std::vector<uint8_t>(s.count(), fill));
  set_next_quant(t, next);
  return t;
}

std::vector<float> read_f32(_vtensor_* t, int layout) {
  return read<float>(t, layout, [](_vtensor_* x, int l) { return x->f32_data(l, false); });
}

std::vector<uint8_t> read_u8(_vtensor_* t, int layout) {
  return read<uint8_t>(t, layout, [](_vtensor_* x, int l) { return x->u8_data(l, false); });
}

std::vector<int32_t> read_i32(_vtensor_* t, int layout) {
  return read<int32_t>(t, layout, [](_vtensor_* x, int l) { return x->i32_data(l, false); });
}

}  // namespace testsupport
