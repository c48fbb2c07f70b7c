// Packed weights kept on the weight tensor (its malloc'd aux_f32 storage) by
// the set-up pass, so that a run reads them instead of packing the weights
// again per call. A header names the form held and a copy of the weight
// bytes follows it: a run whose weights differ from the copy (new data bound,
// values rewritten in place) finds no form and packs into its own scratch, as
// does a run that finds another form or none. Comparing the bytes costs a
// fraction of one pass over the packed weights, which every call reads.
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

std::size_t round64(int64_t bytes) { return (static_cast<std::size_t>(bytes) + 63) / 64 * 64; }

unsigned char* storage(const _vtensor_* weight) { return reinterpret_cast<unsigned char*>(weight->aux_f32); }
unsigned char* copy_of_source(const _vtensor_* weight) { return storage(weight) + kHeaderBytes; }
unsigned char* packed_of(const _vtensor_* weight, const qopt_weight_form& form) {
  return copy_of_source(weight) + round64(form.source_bytes);
}

bool holds(const _vtensor_* weight, const qopt_weight_form& form) {
  if (!weight->aux_f32 || !form.source) return false;
  header h;
  std::memcpy(&h, weight->aux_f32, sizeof h);
  return h.magic == kMagic && h.form.kind == form.kind && h.form.zero_point == form.zero_point &&
         h.form.out_c == form.out_c && h.form.taps == form.taps && h.form.bytes == form.bytes &&
         h.form.source_bytes == form.source_bytes &&
         std::memcmp(copy_of_source(weight), form.source, static_cast<std::size_t>(form.source_bytes)) == 0;
}

bool ours(const _vtensor_* weight) {
  if (!weight->aux_f32) return true;
  int32_t magic;
  std::memcpy(&magic, weight->aux_f32, sizeof magic);
  return magic == kMagic;
}

}  // namespace

qopt_weight_form qopt_dense_form(const qopt_conv_call& call, qopt_packed_kernel kernel) {
  const conv_geometry& g = call.g;
  const int32_t taps = g.kernel_h * g.kernel_w * g.in_c;
  const int32_t kind = kernel == qopt_packed_kernel::n8_3x3_s1 ? 3 : kernel == qopt_packed_kernel::n4 ? 4 : 1;
  return {kind,
          call.w_zp,
          g.out_c,
          taps,
          static_cast<int64_t>(qopt_packed_weights_count(g, kernel) * sizeof(int16_t)),
          call.weight,
          static_cast<int64_t>(taps) * g.out_c};
}

qopt_weight_form qopt_depthwise_form(const qopt_conv_call& call) {
  const conv_geometry& g = call.g;
  const int64_t values = static_cast<int64_t>(g.kernel_h) * g.kernel_w * g.in_c;
  return {2,
          call.w_zp,
          g.out_c,
          g.kernel_h * g.kernel_w,
          values * static_cast<int64_t>(sizeof(int16_t)),
          call.weight,
          values};
}

const void* qopt_cached_form(const _vtensor_* weight, const qopt_weight_form& form) {
  return weight && holds(weight, form) ? packed_of(weight, form) : nullptr;
}

void* qopt_cache_form(_vtensor_* weight, const qopt_weight_form& form) {
  if (!weight || !form.source || !ours(weight)) return nullptr;
  if (weight->aux_f32) {
    if (holds(weight, form)) return packed_of(weight, form);
    std::free(weight->aux_f32);
    weight->aux_f32 = nullptr;
  }
  const std::size_t bytes = kHeaderBytes + round64(form.source_bytes) + static_cast<std::size_t>(form.bytes);
  void* p = std::malloc(bytes);
  if (!p) return nullptr;
  header h{kMagic, form};
  h.form.source = nullptr;  // the copy stands for it
  std::memcpy(p, &h, sizeof h);
  weight->aux_f32 = static_cast<float*>(p);
  std::memcpy(copy_of_source(weight), form.source, static_cast<std::size_t>(form.source_bytes));
  return packed_of(weight, form);
}
