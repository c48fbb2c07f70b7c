// Operator front end. Every ops_<op> is one call of a shared template that
// keeps the status test, timing, id choice, profiling and counting in one
// place; the entries differ in argument lists, table, time slot and counts.
#include "ops.h"

#include <atomic>
#include <new>
#include <string>
#include <string_view>

#include "select_mode.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/zest_ops");

// Indexed by time slot: entry i names g_ops_time_us[i], and op_traits slots pick the entry, so
// maxpooling shows as poolmax in slot 5. The empty entries are slots that no trait charges.
const char* const ops_time_labels[ops_time_slots] = {
    "conv",    "",        "relu",           "prelu",      "softmax", "poolmax",  "",
    "deconv",  "",        "batchnorm",      "scale",      "esum",    "interp",   "concat",
    "power",   "padding", "upsampling",     "poolavg",    "reorg",   "nolinear", "emul",
    "reshape", "mul",     "proposal",       "maskpost",   "reluma",  "data",     "depth2space",
    "tfsplit", "pad",     "shufflechannel", "space2depth"};

namespace {

// Whole microseconds per slot; several workspaces may run on several threads.
std::atomic<int64_t> g_ops_time_us[ops_time_slots];

// Charges the slot with the time from construction to destruction.
class time_accumulator {
 public:
  explicit time_accumulator(int slot) : start_(now_us()), slot_(slot) {}
  // Relaxed ordering suffices because each slot is an independent total read by ops_time_slot, and
  // nothing else is published through it.
  ~time_accumulator() { g_ops_time_us[slot_].fetch_add(now_us() - start_, std::memory_order_relaxed); }
  // Not copyable, so one span is never charged twice.
  time_accumulator(const time_accumulator&) = delete;
  time_accumulator& operator=(const time_accumulator&) = delete;

 private:
  int64_t start_;
  int slot_;
};

// Counting arithmetic: 64-bit, saturating instead of overflowing on absurd
// shapes.
int64_t mul_sat(int64_t a, int64_t b) {
  int64_t r;
  // A saturated result keeps the true product's sign: INT64_MAX * 2 gives INT64_MAX, and INT64_MAX
  // * -2 gives INT64_MIN.
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return r;
}
int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands share a sign, so a's sign gives the direction.
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}
// A NULL tensor counts 0, so optional tensors such as bias need no test; 1x3x224x224 gives 150528.
int64_t cnt(const _vtensor_* t) { return t ? mul_sat(mul_sat(mul_sat(t->n, t->c), t->h), t->w) : 0; }
int64_t dim_n(const _vtensor_* t) { return t ? t->n : 0; }
int64_t dim_c(const _vtensor_* t) { return t ? t->c : 0; }
int64_t dim_h(const _vtensor_* t) { return t ? t->h : 0; }
int64_t dim_w(const _vtensor_* t) { return t ? t->w : 0; }
// A NULL param gives a window of 0, so that layer's pooling MACs record 0.
int64_t pool_window(const opp_pooling* p) { return p ? mul_sat(p->kernel_h, p->kernel_w) : 0; }
int64_t sum_counts(const std::vector<_vtensor_*>& ts) {
  int64_t s = 0;
  for (const _vtensor_* t : ts) s = add_sat(s, cnt(t));
  return s;
}

// What a layer records for the profile; has_* false records no entry.
struct layer_counts {
  // By default both entries are recorded; counts() keeps that, while vector_sum_counts may clear
  // has_macs.
  bool has_params = true;
  int64_t params = 0;
  bool has_macs = true;
  int64_t macs = 0;
};

layer_counts counts(int64_t params, int64_t macs) {
  layer_counts c;
  c.params = params;
  c.macs = macs;
  return c;
}

// MACs of the element-wise operators: no entry for an empty input vector.
layer_counts vector_sum_counts(const std::vector<_vtensor_*>& inputs) {
  layer_counts c;
  c.has_macs = !inputs.empty();
  c.macs = sum_counts(inputs);
  return c;
}

// A NULL name and an empty name give the same empty key, so unnamed layers share one entry in
// every per-layer map.
std::string_view layer_key(const char* name) { return name ? std::string_view(name) : std::string_view(); }

void record_counts(_workspace_* ws, const char* name, const layer_counts& c) {
  const std::string_view key = layer_key(name);
  // An existing entry is never updated, so the first count for a layer name stays; the find also
  // avoids building a std::string for a key already present.
  if (c.has_params && ws->layer_params.find(key) == ws->layer_params.end()) {
    ws->layer_params.emplace(std::string(key), c.params);
  }
  if (c.has_macs && ws->layer_macs.find(key) == ws->layer_macs.end()) {
    ws->layer_macs.emplace(std::string(key), c.macs);
  }
}

// Steps 4 to 9 of a normal dispatch. `invoke` calls the entry it is given
// with the front end's arguments.
template <typename Invoke>
int32_t dispatch(_workspace_* ws, const char* name, int32_t table, _vtensor_* checksum_of, Invoke&& invoke) {
  // Started before the id lookup, so the recorded cost also covers finding the implementation.
  op_call_timer timer;
  op_call_timer_start(&timer);
  const int32_t id = ops_spec_of(ws, name);
  OPS_ANY_FUNC fn = ops_find_impl(ws, table, id);
  // Setting status makes every later front-end call on this workspace return ERR_CORE_PARAM
  // without running.
  if (!fn) {
    ZLOG(ZEST_LOG_ERROR, "%s: no implementation %d", name ? name : "", id);
    ws->status = ERR_CORE_PARAM;
    return ERR_CORE_PARAM;
  }
  const int32_t r = invoke(fn);
  // Any result is stored in status, even a positive one, while front_end still turns a
  // non-negative result into 0.
  ws->status = r;
  // A failed call returns before the profile is touched, so it leaves no cost or checksum.
  if (r < 0) return r;
  op_call_timer_stop(&timer);
  // The timer gives microseconds; for example, 1530 becomes 1.53 ms.
  const float ms = static_cast<float>(ops_elapsed_us(&timer) * 0.001);
  const std::string_view key = layer_key(name);
  auto entry = ws->profile.find(key);
  // The profile entry is made on a layer's first successful call.
  if (entry == ws->profile.end()) entry = ws->profile.emplace(std::string(key), layer_profile()).first;
  layer_profile& profile = entry->second;
  // Keyed by implementation id, so each id tried on the same layer keeps its own cost; a later run
  // of the same id overwrites it.
  profile.cost[id] = ms;
  // Checksums are taken only with profiling on, off the GPU, and when there is a tensor to sum.
  // Multi-output operators pass outputs[0], or NULL for an empty vector.
  if (ws->profile_on && !ws->use_gpu && checksum_of) {
    profile.checksum[id] = checksum_of->checksum();
  }
  return r;
}

// The front-end template: status test, time charge, selection or normal
// dispatch, counting.
template <typename Select, typename Dispatch, typename Count>
int front_end(_workspace_* ws, const char* name, int slot, Select&& select, Dispatch&& dispatch_normal,
              Count&& count) {
  // Without a workspace there is no status test, no time charge and no count.
  if (!ws) return ERR_CORE_NULL_ARG;
  // A negative status is sticky: every front end returns it at once, before any time is charged.
  if (ws->status < 0) return ws->status;
  // Charges this slot on every return below, including the bad_alloc path.
  time_accumulator charge(slot);
  try {
    // select_mode 1 hands the layer to the selection walk; any other value runs the normal
    // dispatch.
    const int32_t r = ws->select_mode == 1 ? select() : dispatch_normal();
    if (r < 0) return r;
    // The implementation and the selection walk both receive ws and may leave a negative status
    // even while returning a non-negative result.
    if (ws->status < 0) return ws->status;
    // Counts are recorded only in the set-up pass with profiling on, and count() is evaluated only
    // then.
    if (ws->profile_on && ws->prepare_run) record_counts(ws, name, count());
    return 0;
  } catch (const std::bad_alloc&) {
    // From the profile maps, the selection walk or an implementation: the
    // layer fails like any other, the network code sees no exception.
    ZLOG(ZEST_LOG_ERROR, "%s: out of memory", name ? name : "");
    // Setting status makes this failure sticky like any other.
    ws->status = ERR_CORE_PARAM;
    return ERR_CORE_PARAM;
  }
}

// Front ends with one input and one output tensor; `extra` are the
// arguments after them.
template <int32_t Op, typename Count, typename... Extra>
int single(const char* name, _workspace_* ws, Count&& count, _vtensor_* input, _vtensor_* output,
           Extra... extra) {
  // Each operator's table index is its own id.
  constexpr int32_t table = Op;
  constexpr int slot = op_traits<Op>::slot;
  // The tensors are parameters rather than captures, so the selection walk can run an entry on the
  // tensors it passes. name, ws and extra are captured by reference.
  auto call = [&](OPS_ANY_FUNC fn, _vtensor_* in, _vtensor_* out) {
    return static_cast<int32_t>(zest_entry_cast<Op>(fn)(name, ws, in, out, extra...));
  };
  return front_end(
      ws, name, slot,
      [&] { return select_run_single(ws, name, table, input, output, select_single_call(call)); },
      [&] {
        // The output tensor is the one checksummed.
        return dispatch(ws, name, table, output, [&](OPS_ANY_FUNC fn) { return call(fn, input, output); });
      },
      count);
}

template <int32_t Op, typename Count>
int multi_input(const char* name, _workspace_* ws, Count&& count, std::vector<_vtensor_*>& inputs,
                _vtensor_* output) {
  constexpr int32_t table = Op;
  constexpr int slot = op_traits<Op>::slot;
  // Same shape as single's call, with the input vector passed through by reference.
  auto call = [&](OPS_ANY_FUNC fn, std::vector<_vtensor_*>& ins, _vtensor_* out) {
    return static_cast<int32_t>(zest_entry_cast<Op>(fn)(name, ws, ins, out));
  };
  return front_end(
      ws, name, slot,
      [&] { return select_run_multi_input(ws, name, table, inputs, output, select_multi_input_call(call)); },
      [&] {
        return dispatch(ws, name, table, output, [&](OPS_ANY_FUNC fn) { return call(fn, inputs, output); });
      },
      count);
}

// Layers with vectors on both sides always record 0 parameters and 0 MACs.
template <int32_t Op, typename Param>
int multi_io(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
             std::vector<_vtensor_*>& outputs, const Param* param) {
  constexpr int32_t table = Op;
  constexpr int slot = op_traits<Op>::slot;
  auto call = [&](OPS_ANY_FUNC fn, std::vector<_vtensor_*>& ins, std::vector<_vtensor_*>& outs) {
    return static_cast<int32_t>(zest_entry_cast<Op>(fn)(name, ws, ins, outs, param));
  };
  return front_end(
      ws, name, slot,
      [&] { return select_run_multi_io(ws, name, table, inputs, outputs, select_multi_io_call(call)); },
      [&] {
        // The first output is checksummed; an empty output vector passes NULL, which skips the
        // checksum.
        return dispatch(ws, name, table, outputs.empty() ? nullptr : outputs[0],
                        [&](OPS_ANY_FUNC fn) { return call(fn, inputs, outputs); });
      },
      [] { return counts(0, 0); });
}

}  // namespace

// Normal dispatch without front_end's status test, time charge or counting. A NULL workspace
// returns ERR_CORE_NULL_ARG, and the output is checksummed.
int32_t ops_dispatch_single(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                            _vtensor_* output, const select_single_call& call) {
  if (!ws) return ERR_CORE_NULL_ARG;
  return dispatch(ws, name, table, output, [&](OPS_ANY_FUNC fn) { return call(fn, input, output); });
}

int ops_time_slot_count() { return ops_time_slots; }

// An out-of-range slot reads 0. The value is whole microseconds as a float, exact only up to 2^24,
// about 16.8 seconds.
float ops_time_slot(int i) {
  if (i < 0 || i >= ops_time_slots) return 0.0f;
  return static_cast<float>(g_ops_time_us[i].load(std::memory_order_relaxed));
}

void op_call_timer_start(op_call_timer* timer) {
  // All fields are reset, so a timer can be reused for another call.
  timer->start_us = 0;
  timer->end_us = 0;
  timer->stopped = 0;
  timer->end_tv = timeval{0, 0};
  gettimeofday(&timer->start_tv, nullptr);
}

void op_call_timer_stop(op_call_timer* timer) {
  timer->stopped = 1;
  gettimeofday(&timer->end_tv, nullptr);
}

double ops_elapsed_us(op_call_timer* timer) {
  // A running timer is measured up to now; end_tv is updated, but stopped stays 0.
  if (timer->stopped == 0) gettimeofday(&timer->end_tv, nullptr);
  // For example, tv_sec 5 with tv_usec 250000 gives 5250000.0.
  timer->start_us = timer->start_tv.tv_sec * 1000000.0 + timer->start_tv.tv_usec;
  timer->end_us = timer->end_tv.tv_sec * 1000000.0 + timer->end_tv.tv_usec;
  return timer->end_us - timer->start_us;
}

int32_t ops_spec_of(const _workspace_* ws, const char* name) {
  // A name found in layer_impl picks its id; any other name, including NULL as the empty key, uses
  // default_impl.
  auto it = ws->layer_impl.find(layer_key(name));
  return it != ws->layer_impl.end() ? it->second : ws->default_impl;
}

OPS_ANY_FUNC ops_find_impl(const _workspace_* ws, int32_t table, int32_t id) {
  // A table outside 0..OP_TABLE_COUNT-1 or an unregistered id gives NULL, which dispatch logs and
  // fails with.
  if (table < 0 || table >= OP_TABLE_COUNT) return nullptr;
  const auto& impls = ws->op_impls[table];
  auto it = impls.find(id);
  return it != impls.end() ? it->second : nullptr;
}

// ---- The 31 front ends ------------------------------------------------------------

int ops_data(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* mean,
             float scale) {
  // Params are mean's elements plus one, or 1 without mean; for example, a 1x3x1x1 mean gives 4.
  // MACs are two per input element.
  return single<OP_DATA>(
      name, ws, [&] { return counts(mean ? add_sat(cnt(mean), 1) : 1, mul_sat(2, cnt(input))); }, input,
      output, mean, scale);
}

int ops_conv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
             _vtensor_* bias, const opp_conv* param) {
  auto count = [&] {
    // p multiplies input channels, output elements and weight h and w. For example, 64 channels, a
    // 1x64x56x56 output (200704) and 3x3 weights give 115605504.
    const int64_t p = mul_sat(mul_sat(mul_sat(dim_c(input), cnt(output)), dim_h(weight)), dim_w(weight));
    const int64_t group = param ? param->group : 0;
    // group 0 (a NULL param) or 1 adds one per output element, giving 115806208. group 64 divides
    // both terms with truncation: 1806336 + 3136 = 1809472.
    const int64_t macs = group <= 1 ? add_sat(p, cnt(output)) : p / group + cnt(output) / group;
    return counts(add_sat(cnt(weight), cnt(bias)), macs);
  };
  return single<OP_CONV>(name, ws, count, input, output, weight, bias, param);
}

int ops_batchnorm(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* t1,
                  _vtensor_* t2) {
  // Params are t1's and t2's elements together; MACs are two per input element.
  return single<OP_BATCHNORM>(
      name, ws, [&] { return counts(add_sat(cnt(t1), cnt(t2)), mul_sat(2, cnt(input))); }, input, output, t1,
      t2);
}

int ops_scale(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* scale,
              _vtensor_* bias) {
  return single<OP_SCALE>(
      name, ws, [&] { return counts(add_sat(cnt(scale), cnt(bias)), mul_sat(2, cnt(input))); }, input, output,
      scale, bias);
}

int ops_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return single<OP_RELU>(
      name, ws, [&] { return counts(0, cnt(input)); }, input, output);
}

int ops_maxpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* indices,
                   const opp_pooling* param) {
  // MACs are output elements times the window; a 1x64x28x28 output with a 2x2 kernel gives 50176 *
  // 4 = 200704.
  return single<OP_MAXPOOLING>(
      name, ws, [&] { return counts(0, mul_sat(cnt(output), pool_window(param))); }, input, output, indices,
      param);
}

int ops_esum(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output) {
  return multi_input<OP_ESUM>(
      name, ws, [&] { return vector_sum_counts(inputs); }, inputs, output);
}

int ops_interp(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
               const opp_interp* param) {
  // Nine MACs per output element, and 0 params.
  return single<OP_INTERP>(
      name, ws, [&] { return counts(0, mul_sat(9, cnt(output))); }, input, output, param);
}

int ops_softmax(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return single<OP_SOFTMAX>(
      name, ws, [&] { return counts(0, cnt(output)); }, input, output);
}

int ops_concat(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output) {
  // Concat records entries of 0, unlike an empty esum, which skips its MAC entry.
  return multi_input<OP_CONCAT>(
      name, ws, [] { return counts(0, 0); }, inputs, output);
}

int ops_prelu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* slope) {
  return single<OP_PRELU>(
      name, ws, [&] { return counts(0, cnt(input)); }, input, output, slope);
}

int ops_power(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
              const opp_power* param) {
  return single<OP_POWER>(
      name, ws, [&] { return counts(0, mul_sat(2, cnt(input))); }, input, output, param);
}

int ops_padding(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return single<OP_PADDING>(
      name, ws, [] { return counts(0, 0); }, input, output);
}

int ops_deconv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
               _vtensor_* bias, const opp_conv* param) {
  auto count = [&] {
    // Unlike conv, there is no group division: output channels times input elements times weight h
    // and w, plus one per input element.
    const int64_t macs = add_sat(
        mul_sat(mul_sat(mul_sat(dim_c(output), cnt(input)), dim_h(weight)), dim_w(weight)), cnt(input));
    return counts(add_sat(cnt(weight), cnt(bias)), macs);
  };
  return single<OP_DECONV>(name, ws, count, input, output, weight, bias, param);
}

int ops_upsampling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                   _vtensor_* indices) {
  return single<OP_UPSAMPLING>(
      name, ws, [] { return counts(0, 0); }, input, output, indices);
}

int ops_avgpooling(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                   const opp_pooling* param) {
  return single<OP_AVGPOOLING>(
      name, ws, [&] { return counts(0, mul_sat(cnt(output), pool_window(param))); }, input, output, param);
}

int ops_leaky_relu(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float slope) {
  return single<OP_LEAKY_RELU>(
      name, ws, [&] { return counts(0, cnt(input)); }, input, output, slope);
}

int ops_reorg(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, int stride,
              int direction) {
  return single<OP_REORG>(
      name, ws, [] { return counts(0, 0); }, input, output, stride, direction);
}

int ops_innerproduct(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                     _vtensor_* weight, _vtensor_* bias) {
  // MACs are batch times weight elements plus output channels; n 1, a weight of 2048000 elements
  // and 1000 channels give 2049000.
  return single<OP_INNERPRODUCT>(
      name, ws,
      [&] {
        return counts(add_sat(cnt(weight), cnt(bias)),
                      add_sat(mul_sat(dim_n(input), cnt(weight)), dim_c(output)));
      },
      input, output, weight, bias);
}

int ops_nolinear_map(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                     const char* map_name, _vtensor_* table) {
  // The table's elements count as params; a NULL table gives 0.
  return single<OP_NOLINEAR_MAP>(
      name, ws, [&] { return counts(cnt(table), 0); }, input, output, map_name, table);
}

int ops_emul(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output) {
  return multi_input<OP_EMUL>(
      name, ws, [&] { return vector_sum_counts(inputs); }, inputs, output);
}

int ops_reshape(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  return single<OP_RESHAPE>(
      name, ws, [] { return counts(0, 0); }, input, output);
}

int ops_mul(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output) {
  return multi_input<OP_MUL>(
      name, ws, [&] { return vector_sum_counts(inputs); }, inputs, output);
}

int ops_rcnn_proposal(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                      std::vector<_vtensor_*>& outputs, const opp_rcnn_proposal* param) {
  return multi_io<OP_RCNN_PROPOSAL>(name, ws, inputs, outputs, param);
}

int ops_mask_postprocessor(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                           std::vector<_vtensor_*>& outputs, const opp_mask_postprocesser* param) {
  return multi_io<OP_MASK_POSTPROCESSOR>(name, ws, inputs, outputs, param);
}

int ops_reluma(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float max_value) {
  return single<OP_RELUMA>(
      name, ws, [&] { return counts(0, cnt(input)); }, input, output, max_value);
}

int ops_depth2space(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                    const opp_spacedepth* param) {
  return single<OP_DEPTH2SPACE>(
      name, ws, [] { return counts(0, 0); }, input, output, param);
}

int ops_tensorflow_split(const char* name, _workspace_* ws, _vtensor_* input,
                         std::vector<_vtensor_*>& outputs, int axis) {
  // Written out because one input with an output vector fits none of single, multi_input or
  // multi_io; the rest matches them.
  constexpr int32_t table = OP_TENSORFLOW_SPLIT;
  auto call = [&](OPS_ANY_FUNC fn, _vtensor_* in, std::vector<_vtensor_*>& outs) {
    return static_cast<int32_t>(zest_entry_cast<table>(fn)(name, ws, in, outs, axis));
  };
  return front_end(
      ws, name, op_traits<table>::slot,
      [&] { return select_run_split(ws, name, table, input, outputs, select_split_call(call)); },
      [&] {
        return dispatch(ws, name, table, outputs.empty() ? nullptr : outputs[0],
                        [&](OPS_ANY_FUNC fn) { return call(fn, input, outputs); });
      },
      [] { return counts(0, 0); });
}

int ops_pad(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, const opp_pad* param) {
  return single<OP_PAD>(
      name, ws, [] { return counts(0, 0); }, input, output, param);
}

int ops_shufflechannel(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, int group) {
  return single<OP_SHUFFLECHANNEL>(
      name, ws, [] { return counts(0, 0); }, input, output, group);
}

int ops_space2depth(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                    const opp_spacedepth* param) {
  return single<OP_SPACE2DEPTH>(
      name, ws, [] { return counts(0, 0); }, input, output, param);
}
