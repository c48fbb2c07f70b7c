// A table-driven runner: the same front-end calls, in the same order, as
// straight-line generated code would make, with nothing allocated per frame.
#include "net_runner.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "impl_ids.h"
#include "ops.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("omnimask/networks");

namespace {

// No range check is made, so workspace_fits must have passed first. For example, ref 4 is
// blobs[4], -1 is inputs[0] and -3 is outputs[1].
_vtensor_* tensor_at(_workspace_* ws, int32_t ref) {
  if (ref >= 0) return &ws->blobs[ref];
  if (ref == NET_INPUT) return &ws->inputs[0];
  return &ws->outputs[net_output_index(ref)];
}

// Vectors larger than the graph needs also pass. Every weight slot that the graph uses must hold a
// tensor.
bool workspace_fits(const _workspace_* ws, const net_graph& g) {
  if (ws->blobs.size() < static_cast<size_t>(g.blob_count) || ws->inputs.empty() ||
      ws->outputs.size() < static_cast<size_t>(g.output_count) || ws->weights.size() < g.weights.size()) {
    return false;
  }
  for (size_t i = 0; i < g.weights.size(); ++i) {
    if (!ws->weights[i]) return false;
  }
  return true;
}

void set_dims(_vtensor_* t, int32_t n, int32_t c, int32_t h, int32_t w) {
  t->n = n;
  t->c = c;
  t->h = h;
  t->w = w;
}

}  // namespace

int32_t net_run(_workspace_* ws, const net_graph& g, const net_quant* layer_quant) {
  if (!ws) return 0;
  if (!workspace_fits(ws, g)) {
    // Not bound (or bound for another network): indexing the vectors would go out of bounds.
    ZLOG(ZEST_LOG_ERROR,
         "%s: workspace holds %d weights, %d blobs, %d inputs, %d outputs; not bound for this network",
         g.model_name, static_cast<int>(ws->weights.size()), static_cast<int>(ws->blobs.size()),
         static_cast<int>(ws->inputs.size()), static_cast<int>(ws->outputs.size()));
    // A status that is already negative is kept, so the first failure stays in the workspace. The
    // caller still gets 0.
    if (ws->status >= 0) ws->status = ERR_CORE_PARAM;
    return 0;
  }
  // net_bind sets prepare_run around its set-up step. While the flag is set, the begin and end
  // hooks are skipped.
  if (!ws->prepare_run) hook_net_run_begin(ws);

  // One input list serves every join; after the first run it never allocates.
  thread_local std::vector<_vtensor_*> join_inputs;
  // Each thread keeps its own lists. clear and assign reuse their capacity, so later runs do not
  // allocate.
  thread_local std::vector<_vtensor_*> mask_inputs, mask_outputs;
  _vtensor_* const input = &ws->inputs[0];
  _vtensor_** weights = ws->weights.data();

  const size_t layer_count = g.layers.size();
  // The data layer's output takes n 1, the layer's channel count and the input's current h and w.
  // A frame of another size therefore reshapes every layer below it.
  if (layer_count && g.layers[0].op == NET_DATA) {
    set_dims(tensor_at(ws, g.layers[0].output), 1, g.layers[0].channels, input->h, input->w);
  }
  if (layer_quant) input->set_quant(0.0f, 255.0f, 1.0f, 0);

  for (size_t i = 0; i < layer_count; ++i) {
    const net_layer& l = g.layers[i];
    _vtensor_* in = tensor_at(ws, l.inputs[0]);
    _vtensor_* out = tensor_at(ws, l.output);
    switch (l.op) {
      case NET_DATA:
        break;
      case NET_CONV: {
        const opp_conv& p = l.conv;
        // The integer division floors the result. For example, with h 128, pads 0 and 1, kernel 3
        // and stride 2: (128 + 1 - 3) / 2 + 1 = 64.
        set_dims(out, in->n, l.channels, (in->h + p.pad_top + p.pad_bottom - p.kernel_h) / p.stride_h + 1,
                 (in->w + p.pad_left + p.pad_right - p.kernel_w) / p.stride_w + 1);
        break;
      }
      case NET_MAXPOOL:
      case NET_AVGPOOL: {
        const opp_pooling& p = l.pool;
        // Pooling rounds up where convolution rounds down. For example, with h 8, no pads, kernel
        // 3 and stride 2: ceil(5 / 2.0) + 1 = 4, where the convolution formula gives 3.
        const float h = static_cast<float>(in->h + p.pad_top + p.pad_bottom - p.kernel_h) / p.stride_h;
        const float w = static_cast<float>(in->w + p.pad_left + p.pad_right - p.kernel_w) / p.stride_w;
        set_dims(out, in->n, in->c, static_cast<int32_t>(std::ceil(h)) + 1,
                 static_cast<int32_t>(std::ceil(w)) + 1);
        break;
      }
      case NET_INTERP:
        if (l.size_from_ref) {
          // The reference tensor's dims are read now, so its writer must come earlier in the run
          // order.
          const _vtensor_* ref = tensor_at(ws, l.size_ref);
          set_dims(out, in->n, in->c, ref->h, ref->w);
        } else {
          set_dims(out, in->n, in->c, l.out_h, l.out_w);
        }
        break;
      case NET_INNERPRODUCT:
        set_dims(out, in->n, l.channels, 1, 1);
        break;
      case NET_SOFTMAX:
        set_dims(out, in->n, in->c, in->h, in->w);
        break;
      case NET_MASK:
        set_dims(out, in->n, 1, in->h, in->w);
        break;
      case NET_ESUM:
        set_dims(out, in->n, l.channels, in->h, in->w);
        break;
      case NET_RELU:
      case NET_RELUMA:
        // An in-place relu has out == in, so its dims are already right.
        if (out != in) set_dims(out, in->n, in->c, in->h, in->w);
        break;
    }
    if (layer_quant) {
      const net_quant& q = layer_quant[i];
      // The quadruple is staged here, before the front-end call, and made current only after the
      // call returns.
      out->set_next_quant(q.min, q.max, q.scale, q.zero_point);
    }
    const char* name = l.name.c_str();
    switch (l.op) {
      case NET_DATA:
        ops_data(name, ws, in, out, weights[l.weight], l.value);
        break;
      case NET_CONV:
        ops_conv(name, ws, in, out, weights[l.weight], weights[l.weight + 1], &l.conv);
        break;
      case NET_RELU:
        ops_relu(name, ws, in, out);
        break;
      case NET_RELUMA:
        ops_reluma(name, ws, in, out, l.value);
        break;
      case NET_ESUM:
        join_inputs.clear();
        // The inputs are passed in their declared order; a join may have two or three of them.
        for (int32_t k = 0; k < l.input_count; ++k) join_inputs.push_back(tensor_at(ws, l.inputs[k]));
        ops_esum(name, ws, join_inputs, out);
        break;
      case NET_MAXPOOL:
        ops_maxpooling(name, ws, in, out, nullptr, &l.pool);
        break;
      case NET_INTERP:
        ops_interp(name, ws, in, out, &l.interp);
        break;
      case NET_AVGPOOL:
        ops_avgpooling(name, ws, in, out, &l.pool);
        break;
      case NET_INNERPRODUCT:
        ops_innerproduct(name, ws, in, out, weights[l.weight], weights[l.weight + 1]);
        break;
      case NET_SOFTMAX:
        ops_softmax(name, ws, in, out);
        break;
      case NET_MASK:
        mask_inputs.assign(1, in);
        mask_outputs.assign(1, out);
        ops_mask_postprocessor(name, ws, mask_inputs, mask_outputs, nullptr);
        break;
    }
    if (layer_quant) out->apply_next_quant();
    // These are the blobs that net_set_releases found this layer to be the last reader of. They
    // are released only after the front end has run.
    for (int32_t k = 0; k < l.release_count; ++k) ws->blobs[l.releases[k]].release();
  }

  // The result layer was excluded from the release pass. Its output is copied into outputs[0], and
  // then its blob inputs and its output blob are released here.
  if (g.result_layer >= 0) {
    const net_layer& l = g.layers[g.result_layer];
    _vtensor_* result = tensor_at(ws, l.output);
    _vtensor_* out = &ws->outputs[0];
    set_dims(out, result->n, result->c, result->h, result->w);
    result->copy_to(out);
    for (int32_t k = 0; k < l.input_count; ++k) {
      if (l.inputs[k] >= 0) ws->blobs[l.inputs[k]].release();
    }
    if (l.output >= 0) result->release();
  }

  if (!ws->prepare_run) hook_net_run_end(ws);
  return 0;
}

namespace {

// This wraps the bytes at w.offset of the model data in a tensor of the weight's element type. A
// placeholder gets the workspace's shared dummy tensor. An unknown type gives nullptr, which
// net_bind reports as an allocation failure.
_vtensor_* bind_weight(_workspace_* ws, const net_weight& w, const uint8_t* data) {
  const char* name = w.name.empty() ? nullptr : w.name.c_str();
  // The engine never writes or frees bound data; the constructors take it non-const.
  uint8_t* p = const_cast<uint8_t*>(data + w.offset);
  switch (w.type) {
    case NET_F32:
      return new (std::nothrow) _vtensor_(ws, reinterpret_cast<float*>(p), name);
    case NET_U8:
      return new (std::nothrow) _vtensor_(ws, p, name);
    case NET_I32:
      return new (std::nothrow) _vtensor_(ws, reinterpret_cast<int32_t*>(p), name);
    case NET_F16:
      return new (std::nothrow) _vtensor_(ws, reinterpret_cast<uint16_t*>(p), name);
    case NET_PLACEHOLDER:
      return ws->dummy_tensor;
  }
  return nullptr;
}

void drop_weight(_workspace_* ws, _vtensor_*& t) {
  // The shared dummy tensor is never deleted, because every placeholder weight points at it.
  if (t && t != ws->dummy_tensor) delete t;
  t = nullptr;
}

}  // namespace

int32_t net_bind(_workspace_* ws, const net_graph& g, const net_model& model, oclGroupTuneInfo* table,
                 int32_t table_count) {
  if (!ws || !model.data) return ERR_CORE_NULL_ARG;
  // The assignment is loaded before any tensor is bound or prepared.
  if (model.selection_text) load_selection(ws, std::string(model.selection_text));

  // Binding twice must not leak the tensors of the first binding.
  for (size_t i = g.weights.size(); i < ws->weights.size(); ++i) drop_weight(ws, ws->weights[i]);
  ws->weights.resize(g.weights.size(), nullptr);
  for (size_t i = 0; i < g.weights.size(); ++i) {
    const net_weight& w = g.weights[i];
    // Each slot is emptied before it is rebound, so a failure partway through leaves the later
    // slots holding the earlier binding.
    drop_weight(ws, ws->weights[i]);
    _vtensor_* t = bind_weight(ws, w, model.data);
    if (!t) {
      ZLOG(ZEST_LOG_ERROR, "%s: cannot allocate weight tensor %d", g.model_name, static_cast<int>(i));
      return ERR_CORE_PARAM;
    }
    ws->weights[i] = t;
    // The shared dummy tensor keeps its own dims, quadruple and layout.
    if (w.type == NET_PLACEHOLDER) continue;
    t->n = w.n;
    t->c = w.c;
    t->h = w.h;
    t->w = w.w;
    if (model.weight_quant) {
      const net_quant& q = model.weight_quant[i];
      t->set_quant(q.min, q.max, q.scale, q.zero_point);
    }
    // F16 weights are marked NHWC; the other types are marked NCHW.
    t->layout = w.type == NET_F16 ? LAYOUT_NHWC : LAYOUT_NCHW;
    t->weights_nonzero = 0;
  }

  {
    const _vtensor_ empty(ws);
    // resize keeps any existing tensors and copies `empty` only into the new slots.
    ws->blobs.resize(static_cast<size_t>(g.blob_count), empty);
    ws->inputs.resize(1, empty);
    ws->outputs.resize(static_cast<size_t>(g.output_count), empty);
  }
  _vtensor_& input = ws->inputs[0];
  input.n = g.input_n;
  input.c = g.input_c;
  input.h = g.input_h;
  input.w = g.input_w;

  ws->prepare_run = true;
  // The set-up step runs with prepare_run set. What it leaves in the inputs and outputs is
  // released before the flag is cleared.
  const int32_t prepared = impl_prepare(ws, table, table_count);
  for (_vtensor_& t : ws->inputs) t.release();
  for (_vtensor_& t : ws->outputs) t.release();
  ws->prepare_run = false;
  hook_net_init_end(ws);
  // A negative set-up status is passed through; any other status becomes 0.
  return prepared < 0 ? prepared : 0;
}

int32_t dump_tensor(const char* file_name, _vtensor_* t) {
  if (!file_name || !t) return -1;
  // A count of 0 or below, such as an unset dimension, writes no file.
  const int count = t->checked_count();
  if (count <= 0) return -1;
  // Convert a copy: the live tensor keeps its layout and storage, and an NHWC
  // blob is still written in NCHW order.
  _vtensor_ copy(t->owner, t->n, t->c, t->h, t->w);
  if (t->copy_clone(&copy) != 0) return -1;
  const float* values = copy.f32_data(LAYOUT_NCHW, false);
  if (!values) return -1;
  FILE* f = std::fopen(file_name, "wb");
  if (!f) return -1;
  const bool written =
      std::fwrite(values, sizeof(float), static_cast<size_t>(count), f) == static_cast<size_t>(count);
  // The result is 0 only when every value was written and the file closed cleanly.
  return std::fclose(f) == 0 && written ? 0 : -1;
}
