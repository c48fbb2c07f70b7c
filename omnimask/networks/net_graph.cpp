/*
 * Helpers over a net_graph: a name lookup, the layer assignment text, element sizes, and two
 * passes over the run-ordered layers that trace which layer last wrote each tensor and which layer
 * last reads it. net_run frees the releases that the second pass fills in.
 */
#include "net_graph.h"

#include <map>

int32_t net_graph::find(const std::string& name) const {
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// Layers with impl 0 are skipped. For example, layers a (impl 3) and b (impl 0) give "\na:3\n".
std::string net_selection_text(const net_graph& g) {
  std::string text;
  for (int32_t i : g.selection_order) {
    const net_layer& l = g.layers[i];
    if (l.impl == 0) continue;
    text += '\n';
    text += l.name;
    text += ':';
    text += std::to_string(l.impl);
  }
  if (!text.empty()) text += '\n';
  return text;
}

uint32_t net_dtype_size(net_dtype type) {
  switch (type) {
    case NET_F32:
    case NET_I32:
      return 4;
    case NET_U8:
      return 1;
    case NET_F16:
      return 2;
    case NET_PLACEHOLDER:
      return 0;
  }
  return 0;
}

std::vector<int32_t> net_input_producers(const net_graph& g) {
  std::vector<int32_t> producers(g.layers.size() * NET_MAX_INPUTS, -1);
  std::vector<int32_t> writer(static_cast<size_t>(g.blob_count), -1);
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    for (int32_t k = 0; k < l.input_count; ++k) {
      if (l.inputs[k] >= 0) producers[i * NET_MAX_INPUTS + k] = writer[static_cast<size_t>(l.inputs[k])];
    }
    // The writer is recorded only after the inputs are looked up, so an in-place layer's input
    // maps to the earlier writer and not to the layer itself.
    if (l.output >= 0) writer[static_cast<size_t>(l.output)] = static_cast<int32_t>(i);
  }
  return producers;
}

void net_set_releases(net_graph& g, const std::vector<std::vector<int32_t>>& reads, int32_t keep) {
  std::map<int32_t, size_t> last_reader;
  for (size_t i = 0; i < reads.size(); ++i) {
    for (int32_t ref : reads[i]) {
      if (ref >= 0) last_reader[ref] = i;
    }
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    // No layer releases a blob whose last reader is `keep`. net_run releases those blobs itself
    // after it copies the result.
    if (static_cast<int32_t>(i) == keep) continue;
    net_layer& l = g.layers[i];
    for (int32_t ref : reads[i]) {
      if (ref >= 0 && last_reader[ref] == i) l.releases[l.release_count++] = ref;
    }
  }
}
