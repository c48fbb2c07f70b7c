// Selection-mode walks: every entry of the operator's table runs, in
// ascending id, on clones of the tensors it writes; its cost (and, when
// profiling on the CPU, its output checksum) is recorded, and the result of
// the last entry that returned 0 is copied into the real outputs. When no
// entry succeeded the outputs stay untouched and the status stays negative,
// so a failure is never passed on as success.
#include "select_mode.h"

#include <memory>
#include <string>

#include "ops.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/zest_ops");


namespace {

// A backend on device memory is run by normal dispatch on the real tensors.
bool runs_on_real_tensors(int32_t id) {
  const zest_backend* backend = zest_backend_of(id);
  return backend && backend->runs_on_real_tensors;
}

using tensor_ptr = std::unique_ptr<_vtensor_>;

// Clones of a list of tensors, in the same order; a NULL tensor stays NULL.
struct clone_set {
  std::vector<tensor_ptr> owned;
  std::vector<_vtensor_*> ptrs;
};

bool clone_into(_vtensor_* t, bool keep_name, clone_set* out) {
  if (!t) {
    out->owned.emplace_back();
    out->ptrs.push_back(nullptr);
    return true;
  }
  tensor_ptr c(t->clone());
  if (!c) return false;
  if (keep_name) c->name = t->name;
  out->ptrs.push_back(c.get());
  out->owned.push_back(std::move(c));
  return true;
}

bool clone_all(const std::vector<_vtensor_*>& ts, bool keep_names, clone_set* out) {
  for (_vtensor_* t : ts)
    if (!clone_into(t, keep_names, out)) return false;
  return true;
}

const char* layer_text(const char* name) { return name ? name : ""; }

// The walk cannot go on: fail the layer like an operator would.
int32_t walk_failed(_workspace_* ws, const char* name, const char* why, int32_t code) {
  ZLOG(ZEST_LOG_ERROR, "%s: selection run stopped: %s, Errorcode = 0x%x", layer_text(name), why,
          static_cast<unsigned>(code));
  ws->status = code;
  return code;
}

bool table_ok(const _workspace_* ws, int32_t table) { return ws && table >= 0 && table < OP_TABLE_COUNT; }

float elapsed_ms(op_call_timer* timer) {
  op_call_timer_stop(timer);
  return static_cast<float>(ops_elapsed_us(timer) * 0.001);
}

// Calls one entry (an empty one counts as returning 0) and times it.
template <typename Invoke>
int32_t timed_call(const char* name, OPS_ANY_FUNC fn, float* ms, Invoke&& invoke) {
  op_call_timer timer;
  op_call_timer_start(&timer);
  int32_t r = 0;
  if (!fn)
    ZLOG(ZEST_LOG_WARNING, "%s cannot init", layer_text(name));
  else
    r = invoke(fn);
  *ms = elapsed_ms(&timer);
  return r;
}

void note_failure(_workspace_* ws, const char* name, int32_t r, int32_t* last_error) {
  if (r >= 0) return;
  ZLOG(ZEST_LOG_WARNING, "%s process error", layer_text(name));
  ws->status = 0;
  *last_error = r;
}

// Copies the held result into the real outputs, or, when nothing succeeded,
// puts the last failure back into the status.
int32_t finish(_workspace_* ws, const char* name, bool succeeded, int32_t last_error, const clone_set& held,
               const std::vector<_vtensor_*>& real_outputs) {
  if (!succeeded) {
    if (last_error < 0) ws->status = last_error;
    return 0;
  }
  for (size_t i = 0; i < real_outputs.size() && i < held.ptrs.size(); ++i) {
    if (!held.ptrs[i] || !real_outputs[i]) continue;
    const int32_t rc = held.ptrs[i]->copy_to(real_outputs[i]);
    if (rc < 0) return walk_failed(ws, name, "result copy failed", rc);
  }
  return 0;
}

// Multi-input, multi-output and split groups: `clone_inputs` makes the
// entry's input clones, `run` calls an entry with them and the output clones.
template <typename CloneInputs, typename Run>
int32_t walk_group(_workspace_* ws, const char* name, int32_t table,
                   const std::vector<_vtensor_*>& real_outputs, CloneInputs&& clone_inputs, Run&& run) {
  if (!table_ok(ws, table))
    return ws ? walk_failed(ws, name, "no such table", ERR_CORE_PARAM) : ERR_CORE_NULL_ARG;
  // An empty table records nothing: not even a blank row for the reports,
  // where it would add 1000 ms to the fastest total.
  if (ws->op_impls[table].empty()) return 0;
  layer_profile& profile = ws->profile[layer_text(name)];
  clone_set held;
  bool succeeded = false;
  int32_t last_error = 0;
  for (const auto& entry : ws->op_impls[table]) {
    const int32_t id = entry.first;
    clone_set ins, outs;
    if (!clone_all(real_outputs, false, &outs) || !clone_inputs(&ins))
      return walk_failed(ws, name, "no memory for clones", ERR_CORE_PARAM);
    float ms = 0.0f;
    const int32_t r =
        timed_call(name, entry.second, &ms, [&](OPS_ANY_FUNC fn) { return run(fn, ins, outs); });
    profile.cost[id] = ms;
    if (ws->profile_on && !ws->use_gpu && entry.second && !outs.ptrs.empty() && outs.ptrs[0])
      profile.checksum[id] = outs.ptrs[0]->checksum();
    if (r == 0) {
      held = std::move(outs);
      succeeded = true;
    }
    note_failure(ws, name, r, &last_error);
  }
  return finish(ws, name, succeeded, last_error, held, real_outputs);
}

}  // namespace

int32_t select_run_single(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                          _vtensor_* output, const select_single_call& call) {
  if (!table_ok(ws, table))
    return ws ? walk_failed(ws, name, "no such table", ERR_CORE_PARAM) : ERR_CORE_NULL_ARG;
  // An empty table records nothing: not even a blank row for the reports,
  // where it would add 1000 ms to the fastest total.
  if (ws->op_impls[table].empty()) return 0;
  layer_profile& profile = ws->profile[layer_text(name)];
  clone_set held;
  bool gpu_ok = false;  // the GPU step's dispatch succeeded on the real tensors
  bool succeeded = false;
  int32_t last_error = 0;
  for (const auto& entry : ws->op_impls[table]) {
    const int32_t id = entry.first;
    if (runs_on_real_tensors(id)) {
      // The GPU entry records kernels against the real tensors, so it runs
      // as the normal dispatch would; its cost is not comparable.
      ops_dispatch_single(ws, name, table, input, output, call);
      profile.cost.erase(id);
      profile.checksum[id] = output ? output->checksum() : 0.0;
      gpu_ok = ws->status == 0;
      note_failure(ws, name, ws->status, &last_error);
      continue;
    }
    clone_set ins, outs;
    if (!clone_into(input, true, &ins) || !clone_into(output, false, &outs))
      return walk_failed(ws, name, "no memory for clones", ERR_CORE_PARAM);
    float ms = 0.0f;
    const int32_t r = timed_call(name, entry.second, &ms,
                                 [&](OPS_ANY_FUNC fn) { return call(fn, ins.ptrs[0], outs.ptrs[0]); });
    profile.cost[id] = ms;
    if (r != 0) {
      profile.cost.erase(id);
      profile.checksum.erase(id);
    } else {
      if (ws->profile_on && !ws->use_gpu && entry.second && outs.ptrs[0])
        profile.checksum[id] = outs.ptrs[0]->checksum();
      else
        profile.checksum.erase(id);
      held = std::move(outs);
      succeeded = true;
    }
    note_failure(ws, name, r, &last_error);
  }
  // A successful GPU step already left its result in the real output; after
  // a failed one the output holds that failure's leftovers, so a clone that
  // succeeded replaces them like in a walk without the GPU entry.
  if (gpu_ok) return 0;
  return finish(ws, name, succeeded, last_error, held, {output});
}

int32_t select_run_multi_input(_workspace_* ws, const char* name, int32_t table,
                               std::vector<_vtensor_*>& inputs, _vtensor_* output,
                               const select_multi_input_call& call) {
  return walk_group(
      ws, name, table, {output}, [&](clone_set* ins) { return clone_all(inputs, true, ins); },
      [&](OPS_ANY_FUNC fn, clone_set& ins, clone_set& outs) { return call(fn, ins.ptrs, outs.ptrs[0]); });
}

int32_t select_run_multi_io(_workspace_* ws, const char* name, int32_t table, std::vector<_vtensor_*>& inputs,
                            std::vector<_vtensor_*>& outputs, const select_multi_io_call& call) {
  return walk_group(
      ws, name, table, outputs, [&](clone_set* ins) { return clone_all(inputs, true, ins); },
      [&](OPS_ANY_FUNC fn, clone_set& ins, clone_set& outs) { return call(fn, ins.ptrs, outs.ptrs); });
}

int32_t select_run_split(_workspace_* ws, const char* name, int32_t table, _vtensor_* input,
                         std::vector<_vtensor_*>& outputs, const select_split_call& call) {
  return walk_group(
      ws, name, table, outputs, [&](clone_set* ins) { return clone_into(input, false, ins); },
      [&](OPS_ANY_FUNC fn, clone_set& ins, clone_set& outs) { return call(fn, ins.ptrs[0], outs.ptrs); });
}
