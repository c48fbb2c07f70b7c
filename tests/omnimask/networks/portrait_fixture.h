// A portrait network handle as the API opens one (filter "COPT|QOPT"), with
// helpers to run a frame and read the scores, for the end-to-end tests.
#pragma once

#include <cstdint>
#include <vector>

#include "log_capture.h"
#include "net_reference.h"
#include "networks.h"
#include "op_traits.h"
#include "portrait_data.h"
#include "portrait_graph.h"
#include "portrait_model.h"
#include "vtensor.h"
#include "workspace.h"

// Whether the float and quantised backends registered every operator the
// portrait network calls (they are built in separate steps).
inline bool portrait_backends_ready(const _workspace_* ws) {
  const int32_t f = PORTRAIT_FLOAT_IMPL, q = PORTRAIT_QUANT_IMPL;
  return zest_find<OP_DATA>(ws, f) && zest_find<OP_CONV>(ws, f) && zest_find<OP_RELUMA>(ws, f) &&
         zest_find<OP_ESUM>(ws, f) && zest_find<OP_CONV>(ws, q) && zest_find<OP_RELU>(ws, q) &&
         zest_find<OP_RELUMA>(ws, q) && zest_find<OP_ESUM>(ws, q) && zest_find<OP_MAXPOOLING>(ws, q) &&
         zest_find<OP_INTERP>(ws, q);
}

struct portrait_handle {
  _workspace_ ws;
  bool ready = false;

  // Opens the handle over `model_data` (the embedded block when NULL).
  void open(int32_t threads, const uint8_t* model_data = nullptr) {
    if (impl_init(&ws, portrait_net_init, portrait_net_run, portrait_net_uninit, "COPT|QOPT", threads,
                  nullptr, 0, 0) != 0) {
      return;
    }
    ready = portrait_backends_ready(&ws);
    if (!ready) return;
    if (model_data) {
      portrait_net_bind(&ws, model_data);
    } else {
      impl_net_init(&ws);
    }
    // A backend still being built registers its missing operators as
    // refusals; the network cannot run through them yet.
    testsupport::LogCapture log;
    run(std::vector<uint8_t>(static_cast<size_t>(3) * PORTRAIT_INPUT_SIZE * PORTRAIT_INPUT_SIZE, 128));
    if (ws.status < 0 && log.contains("is not available")) ready = false;
  }
  ~portrait_handle() {
    impl_net_uninit(&ws);
    impl_uninit(&ws);
  }

  // Runs one interleaved RGB frame; the scores as a CHW float tensor
  // (empty when the run failed).
  ref_tensor run(const std::vector<uint8_t>& rgb) {
    ws.inputs[0].bind_u8(const_cast<uint8_t*>(rgb.data()), 1, 3, PORTRAIT_INPUT_SIZE, PORTRAIT_INPUT_SIZE);
    ref_tensor t;
    if (impl_run(&ws) < 0) return t;
    _vtensor_& out = ws.outputs[0];
    const uint8_t* codes = out.u8_data(LAYOUT_NHWC, false);
    if (!codes) return t;
    t.c = out.c;
    t.h = out.h;
    t.w = out.w;
    t.v.resize(static_cast<size_t>(t.c) * t.h * t.w);
    for (int32_t y = 0; y < t.h; ++y) {
      for (int32_t x = 0; x < t.w; ++x) {
        for (int32_t c = 0; c < t.c; ++c) {
          const int32_t code = codes[(static_cast<size_t>(y) * t.w + x) * t.c + c];
          t.v[(static_cast<size_t>(c) * t.h + y) * t.w + x] =
              static_cast<float>(code - out.zero_point) * out.scale;
        }
      }
    }
    return t;
  }
};

// Float reference scores of a model block.
inline ref_tensor portrait_reference(const uint8_t* model_data, const std::vector<uint8_t>& rgb) {
  const auto weights = portrait_real_weights(model_data, portrait_weight_quant);
  return ref_forward(portrait_graph(), weights, rgb.data(), [](size_t, const ref_tensor&) {});
}

// A copy of the model block with one layer's uint8 weight codes changed by `edit`.
template <typename Edit>
std::vector<uint8_t> portrait_corrupted(const char* layer, Edit edit) {
  const net_graph& g = portrait_graph();
  std::vector<uint8_t> data(portrait_model_data, portrait_model_data + PORTRAIT_MODEL_BYTES);
  const net_weight& w = g.weights[static_cast<size_t>(g.layers[static_cast<size_t>(g.find(layer))].weight)];
  for (uint32_t i = 0; i < w.bytes; ++i) data[w.offset + i] = edit(data[w.offset + i]);
  return data;
}
