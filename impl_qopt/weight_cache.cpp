// Packed weights kept on the weight tensor (its malloc'd aux_f32 storage) by
// the set-up pass, so that a run reads them instead of packing the weights
// again per call. A header names the form held; a run that finds another
// form, or none, packs into its own scratch as before. The set-up pass always
// packs anew, so new values in the same storage are taken up there.
#include <cstdlib>
#include <cstring>

#include "qopt_conv.h"
#include "vtensor.h"

namespace {

constexpr int32_t kMagic = 0x4B504F51;  // "QOPK"
constexpr std::size_t kHeaderBytes = 64;

struct header {
  int32_t magic;
  qopt_weight_form form;
};
static_assert(sizeof(header) <= kHeaderBytes, "the header fits its room");

unsigned char* storage(const _vtensor_* weight) { return reinterpret_cast<unsigned char*>(weight->aux_f32); }

bool holds(const _vtensor_* weight, const qopt_weight_form& form) {
  if (!weight->aux_f32) return false;
  header h;
  std::memcpy(&h, weight->aux_f32, sizeof h);
  return h.magic == kMagic && h.form.kind == form.kind && h.form.zero_point == form.zero_point &&
         h.form.out_c == form.out_c && h.form.taps == form.taps && h.form.bytes == form.bytes &&
         h.form.source == form.source;
}

bool ours(const _vtensor_* weight) {
  if (!weight->aux_f32) return true;
  int32_t magic;
  std::memcpy(&magic, weight->aux_f32, sizeof magic);
  return magic == kMagic;
}

}  // namespace

qopt_weight_form qopt_dense_form(const qopt_conv_call& call) {
  const conv_geometry& g = call.g;
  return {1,
          call.w_zp,
          g.out_c,
          g.kernel_h * g.kernel_w * g.in_c,
          static_cast<int64_t>(qopt_packed_weights_count(g) * sizeof(int16_t)),
          call.weight};
}

qopt_weight_form qopt_depthwise_form(const qopt_conv_call& call) {
  const conv_geometry& g = call.g;
  return {2,
          call.w_zp,
          g.out_c,
          g.kernel_h * g.kernel_w,
          static_cast<int64_t>(g.kernel_h) * g.kernel_w * g.in_c * static_cast<int64_t>(sizeof(float)),
          call.weight};
}

const void* qopt_cached_form(const _vtensor_* weight, const qopt_weight_form& form) {
  return weight && holds(weight, form) ? storage(weight) + kHeaderBytes : nullptr;
}

void* qopt_cache_form(_vtensor_* weight, const qopt_weight_form& form) {
  if (!weight || !ours(weight)) return nullptr;
  if (weight->aux_f32) {
    if (holds(weight, form)) return storage(weight) + kHeaderBytes;
    std::free(weight->aux_f32);
    weight->aux_f32 = nullptr;
  }
  const std::size_t bytes = kHeaderBytes + static_cast<std::size_t>(form.bytes);
  void* p = std::malloc(bytes);
  if (!p) return nullptr;
  const header h{kMagic, form};
  std::memcpy(p, &h, sizeof h);
  weight->aux_f32 = static_cast<float*>(p);
  return static_cast<unsigned char*>(p) + kHeaderBytes;
}
