// The portrait network's triple over the graph description and the embedded
// model data.
#include "net_runner.h"
#include "networks.h"
#include "portrait_data.h"

int32_t portrait_net_bind(_workspace_* ws, const uint8_t* model_data) {
  const net_model model{model_data, portrait_weight_quant, portrait_selection_text};
  return net_bind(ws, portrait_graph(), model, nullptr, 0);
}

int32_t portrait_net_init(_workspace_* ws) { return portrait_net_bind(ws, portrait_model_data); }

int32_t portrait_net_run(_workspace_* ws, int32_t reserved) {
  (void)reserved;
  return net_run(ws, portrait_graph(), portrait_layer_quant);
}

void portrait_net_uninit() {}
