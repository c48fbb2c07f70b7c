// Build-time generator of the multi-task networks' model data.
//   multitask_modelgen generate <dir>
//       t2 and t7 from one set of values: <dir>/t2_model_data.bin, t2_weight_quant.bin,
//       t7_model_data.bin, t7_weight_quant.bin
//   multitask_modelgen import t2|t7 <model data> <quadruples> <dir>
//       a trained network's arrays (the generated layout) and its quadruples, checked for size
// The output is the same bytes on every machine.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modelgen_files.h"
#include "multitask_model.h"

namespace {

// Every output file goes through modelgen_write_file, which is given the tool's name for its
// messages.
bool write_file(const std::string& path, const void* data, size_t size) {
  return modelgen_write_file("multitask_modelgen", path, data, size);
}

// Any value other than MULTITASK_T2 maps to "t7"; this prefix starts both file names and the error
// messages.
const char* prefix(multitask_net net) { return net == MULTITASK_T2 ? "t2" : "t7"; }

// Writes <dir>/<prefix>_model_data.bin and then <prefix>_weight_quant.bin, the quadruples as raw
// net_quant bytes; because of the &&, the quadruple file is not written once the first write
// fails.
bool write_set(const std::string& dir, multitask_net net, const multitask_model& m) {
  const std::string p = dir + "/" + prefix(net);
  return write_file(p + "_model_data.bin", m.data.data(), m.data.size()) &&
         write_file(p + "_weight_quant.bin", m.weight_quant.data(),
                    m.weight_quant.size() * sizeof(net_quant));
}

// Generates and writes t2 before t7; the first error stops the run with status 1, so a t2 failure
// leaves t7's files unwritten.
int generate(const std::string& dir) {
  for (multitask_net net : {MULTITASK_T2, MULTITASK_T7}) {
    multitask_model m;
    const std::string error = multitask_generate(net, m);
    if (!error.empty()) {
      std::fprintf(stderr, "multitask_modelgen: %s: %s\n", prefix(net), error.c_str());
      return 1;
    }
    if (!write_set(dir, net, m)) return 1;
  }
  return 0;
}

// Returns 2 for an unknown network name, 1 for unreadable files or a size mismatch, and 0 once
// both files are written.
int import(const std::string& which, const std::string& model_path, const std::string& quant_path,
           const std::string& dir) {
  if (which != "t2" && which != "t7") {
    std::fprintf(stderr, "multitask_modelgen: no network %s\n", which.c_str());
    return 2;
  }
  const multitask_net net = which == "t2" ? MULTITASK_T2 : MULTITASK_T7;
  const net_graph& g = multitask_graph(net);
  multitask_model m;
  std::vector<uint8_t> quant;
  if (!modelgen_read_file(model_path, m.data) || !modelgen_read_file(quant_path, quant)) {
    std::fprintf(stderr, "multitask_modelgen: cannot read %s or %s\n", model_path.c_str(),
                 quant_path.c_str());
    return 1;
  }
  // The quadruple file must hold exactly one net_quant per weight entry of the graph, and the
  // model data exactly the graph's data_bytes; only the sizes are checked, not the contents.
  const size_t quant_bytes = g.weights.size() * sizeof(net_quant);
  if (m.data.size() != g.data_bytes || quant.size() != quant_bytes) {
    std::fprintf(stderr, "multitask_modelgen: %s expects %u and %zu bytes, got %zu and %zu\n", which.c_str(),
                 g.data_bytes, quant_bytes, m.data.size(), quant.size());
    return 1;
  }
  m.weight_quant.resize(g.weights.size());
  // The bytes are copied into the net_quant vector rather than reinterpreted, so the read buffer's
  // alignment does not matter.
  std::memcpy(m.weight_quant.data(), quant.data(), quant_bytes);
  return write_set(dir, net, m) ? 0 : 1;
}

}  // namespace

// The argument count picks the command: three for generate, six for import; anything else prints
// the usage and returns 2.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "import") == 0) return import(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: multitask_modelgen generate <dir>\n"
               "       multitask_modelgen import t2|t7 <model data> <quadruples> <dir>\n");
  return 2;
}
