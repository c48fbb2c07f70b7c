// The operator tables' traits: for every table its implementation function
// type, its front end's time slot and its label, and the typed registration
// that stores a backend's function into it. A function of the wrong type does
// not compile.
#pragma once

#include <cstdint>
#include <vector>

#include "opp_params.h"
#include "workspace.h"

// Only pointers to tensors appear below, so a forward declaration is enough.
struct _vtensor_;

// Implementation types; every table entry has its operator's type.
typedef int (*OPS_DATA_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output, _vtensor_* mean,
                             float scale);
// In every type the leading const char* receives the layer name: the front ends in ops.cpp pass
// name there, ahead of the workspace.
typedef int (*OPS_CONV_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                             _vtensor_* weight, _vtensor_* bias, const opp_conv* param);
typedef int (*OPS_TERNARY_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output, _vtensor_* t1,
                                _vtensor_* t2);
// Shared by relu, softmax, padding and reshape, so one function can be registered into any of
// those tables.
typedef int (*OPS_UNARY_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output);
// The float comes after output: leaky_relu's slope or reluma's maximum.
typedef int (*OPS_UNARY_F32_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                                  float value);
// The int is shufflechannel's group.
typedef int (*OPS_UNARY_INT_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output, int value);
typedef int (*OPS_REORG_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output, int stride,
                              int direction);
// t1 is prelu's slope or upsampling's indices tensor.
typedef int (*OPS_BINARY_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output, _vtensor_* t1);
typedef int (*OPS_MAXPOOLING_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                                   _vtensor_* indices, const opp_pooling* param);
typedef int (*OPS_POOLING_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                                const opp_pooling* param);
typedef int (*OPS_INTERP_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                               const opp_interp* param);
typedef int (*OPS_POWER_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                              const opp_power* param);
typedef int (*OPS_SPACEDEPTH_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                                   const opp_spacedepth* param);
typedef int (*OPS_PAD_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                            const opp_pad* param);
// The table tensor is what the front end counts as this layer's parameters.
typedef int (*OPS_NOLINEAR_MAP_FUNC)(const char*, _workspace_*, _vtensor_* input, _vtensor_* output,
                                     const char* map_name, _vtensor_* table);
// Vectors are passed by non-const reference, so an implementation may change the caller's vector
// itself, not just the tensors in it.
typedef int (*OPS_MULTI_INPUT_FUNC)(const char*, _workspace_*, std::vector<_vtensor_*>& inputs,
                                    _vtensor_* output);
// One input, several outputs, and the axis the front end passes through unchanged.
typedef int (*OPS_SPLIT_FUNC)(const char*, _workspace_*, _vtensor_* input, std::vector<_vtensor_*>& outputs,
                              int axis);
typedef int (*OPS_RCNN_PROPOSAL_FUNC)(const char*, _workspace_*, std::vector<_vtensor_*>& inputs,
                                      std::vector<_vtensor_*>& outputs, const opp_rcnn_proposal* param);
typedef int (*OPS_MASK_POSTPROCESSOR_FUNC)(const char*, _workspace_*, std::vector<_vtensor_*>& inputs,
                                           std::vector<_vtensor_*>& outputs,
                                           const opp_mask_postprocesser* param);

// Declared but not defined, so an operator id with no specialization below fails to compile in
// op_traits, and therefore also in zest_register, zest_find and zest_entry_cast.
template <int32_t Op>
struct op_traits;

// fn is the type stored in the operator's table, and slot indexes the front end's time totals and
// ops_time_labels. label is the operator's own name, which can differ from its time label, as
// nolinear_map does against nolinear.
#define ZEST_OP_TRAITS(op, fn_type, time_slot, op_label) \
  template <>                                            \
  struct op_traits<op> {                                 \
    using fn = fn_type;                                  \
    static constexpr int slot = time_slot;               \
    static constexpr const char* label = op_label;       \
  }

// Slots follow the time-label order, not this list: data charges slot 26 and conv slot 0. No trait
// uses slots 1, 6 or 8, whose labels are empty.
ZEST_OP_TRAITS(OP_DATA, OPS_DATA_FUNC, 26, "data");
ZEST_OP_TRAITS(OP_CONV, OPS_CONV_FUNC, 0, "conv");
// batchnorm, scale and innerproduct share OPS_TERNARY_FUNC, so the type check cannot tell their
// tables apart; it only rejects other signatures.
ZEST_OP_TRAITS(OP_BATCHNORM, OPS_TERNARY_FUNC, 9, "batchnorm");
ZEST_OP_TRAITS(OP_SCALE, OPS_TERNARY_FUNC, 10, "scale");
ZEST_OP_TRAITS(OP_RELU, OPS_UNARY_FUNC, 2, "relu");
ZEST_OP_TRAITS(OP_MAXPOOLING, OPS_MAXPOOLING_FUNC, 5, "maxpooling");
ZEST_OP_TRAITS(OP_ESUM, OPS_MULTI_INPUT_FUNC, 11, "esum");
ZEST_OP_TRAITS(OP_INTERP, OPS_INTERP_FUNC, 12, "interp");
ZEST_OP_TRAITS(OP_SOFTMAX, OPS_UNARY_FUNC, 4, "softmax");
ZEST_OP_TRAITS(OP_CONCAT, OPS_MULTI_INPUT_FUNC, 13, "concat");
ZEST_OP_TRAITS(OP_PRELU, OPS_BINARY_FUNC, 3, "prelu");
ZEST_OP_TRAITS(OP_POWER, OPS_POWER_FUNC, 14, "power");
ZEST_OP_TRAITS(OP_PADDING, OPS_UNARY_FUNC, 15, "padding");
ZEST_OP_TRAITS(OP_DECONV, OPS_CONV_FUNC, 7, "deconv");
ZEST_OP_TRAITS(OP_UPSAMPLING, OPS_BINARY_FUNC, 16, "upsampling");
ZEST_OP_TRAITS(OP_AVGPOOLING, OPS_POOLING_FUNC, 17, "avgpooling");
// Leaky relu shares prelu's slot and the inner product interp's.
ZEST_OP_TRAITS(OP_LEAKY_RELU, OPS_UNARY_F32_FUNC, 3, "leaky_relu");
ZEST_OP_TRAITS(OP_REORG, OPS_REORG_FUNC, 18, "reorg");
// Its time therefore adds into the same total that ops_time_slot(12) reports for interp.
ZEST_OP_TRAITS(OP_INNERPRODUCT, OPS_TERNARY_FUNC, 12, "innerproduct");
ZEST_OP_TRAITS(OP_NOLINEAR_MAP, OPS_NOLINEAR_MAP_FUNC, 19, "nolinear_map");
ZEST_OP_TRAITS(OP_EMUL, OPS_MULTI_INPUT_FUNC, 20, "emul");
ZEST_OP_TRAITS(OP_RESHAPE, OPS_UNARY_FUNC, 21, "reshape");
ZEST_OP_TRAITS(OP_MUL, OPS_MULTI_INPUT_FUNC, 22, "mul");
ZEST_OP_TRAITS(OP_RCNN_PROPOSAL, OPS_RCNN_PROPOSAL_FUNC, 23, "rcnn_proposal");
ZEST_OP_TRAITS(OP_MASK_POSTPROCESSOR, OPS_MASK_POSTPROCESSOR_FUNC, 24, "mask_postprocessor");
ZEST_OP_TRAITS(OP_RELUMA, OPS_UNARY_F32_FUNC, 25, "reluma");
// Shares its function type and opp_spacedepth with space2depth.
ZEST_OP_TRAITS(OP_DEPTH2SPACE, OPS_SPACEDEPTH_FUNC, 27, "depth2space");
ZEST_OP_TRAITS(OP_TENSORFLOW_SPLIT, OPS_SPLIT_FUNC, 28, "tensorflow_split");
ZEST_OP_TRAITS(OP_PAD, OPS_PAD_FUNC, 29, "pad");
ZEST_OP_TRAITS(OP_SHUFFLECHANNEL, OPS_UNARY_INT_FUNC, 30, "shufflechannel");
ZEST_OP_TRAITS(OP_SPACE2DEPTH, OPS_SPACEDEPTH_FUNC, 31, "space2depth");

#undef ZEST_OP_TRAITS

// Stores `fn` as implementation `impl_id` of table Op (replacing an earlier
// entry). The parameter's type is not deduced, so a function of another
// operator's type is a compile error.
template <int32_t Op>
inline void zest_register(_workspace_* ws, int32_t impl_id, typename op_traits<Op>::fn fn) {
  // operator[] inserts impl_id when it is absent and overwrites it otherwise. The pointer is
  // stored as the generic OPS_ANY_FUNC. Calling it is well defined only after casting back to this
  // same fn type, as zest_find and zest_entry_cast do.
  ws->op_impls[Op][impl_id] = reinterpret_cast<OPS_ANY_FUNC>(fn);
}

// Entry `impl_id` of table Op with its own type, or NULL.
template <int32_t Op>
inline typename op_traits<Op>::fn zest_find(const _workspace_* ws, int32_t impl_id) {
  const auto& impls = ws->op_impls[Op];
  // find leaves the table unchanged; an id that was never registered gives NULL.
  auto it = impls.find(impl_id);
  return it != impls.end() ? reinterpret_cast<typename op_traits<Op>::fn>(it->second) : nullptr;
}

// Restores an entry's own type; for code that walks a table generically.
template <int32_t Op>
inline typename op_traits<Op>::fn zest_entry_cast(OPS_ANY_FUNC fn) {
  // The caller must pass an entry taken from table Op; nothing here checks that.
  return reinterpret_cast<typename op_traits<Op>::fn>(fn);
}
