// Build-time generator of the portrait network's model data.
//   portrait_modelgen generate <dir>   both weight sets, into <dir>/brightness and <dir>/calibrated
//   portrait_modelgen import <model data> <quadruples> <dir>
//                                      a trained weight block (the generated layout) and its
//                                      quadruples (the weight arrays', then the layers'), checked
// Each set is four files: the weight block, the weight and layer quadruples and the layer
// assignment text. The output is the same bytes on every machine.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modelgen_files.h"
#include "portrait_graph.h"
#include "portrait_model.h"

namespace {

bool write_file(const std::string& path, const void* data, size_t size) {
  return modelgen_write_file("portrait_modelgen", path, data, size);
}

bool write_set(const std::string& dir, const portrait_model& m) {
  const std::string text = net_selection_text(portrait_graph());
  if (text.size() != PORTRAIT_SELECTION_BYTES) {
    std::fprintf(stderr, "portrait_modelgen: assignment text of %zu bytes\n", text.size());
    return false;
  }
  return write_file(dir + "/portrait_model_data.bin", m.data.data(), m.data.size()) &&
         write_file(dir + "/portrait_weight_quant.bin", m.weight_quant.data(),
                    m.weight_quant.size() * sizeof(net_quant)) &&
         write_file(dir + "/portrait_layer_quant.bin", m.layer_quant.data(),
                    m.layer_quant.size() * sizeof(net_quant)) &&
         write_file(dir + "/portrait_selection.txt", text.data(), text.size());
}

int generate(const std::string& dir) {
  const struct {
    portrait_weight_set set;
    const char* folder;
  } sets[] = {{PORTRAIT_SET_BRIGHTNESS, "brightness"}, {PORTRAIT_SET_CALIBRATED, "calibrated"}};
  for (const auto& s : sets) {
    portrait_model m;
    const std::string error = portrait_generate(s.set, m);
    if (!error.empty()) {
      std::fprintf(stderr, "portrait_modelgen: %s set: %s\n", s.folder, error.c_str());
      return 1;
    }
    if (!write_set(dir + "/" + s.folder, m)) return 1;
  }
  return 0;
}

int import(const std::string& model_path, const std::string& quant_path, const std::string& dir) {
  std::vector<uint8_t> data, quant;
  if (!modelgen_read_file(model_path, data) || !modelgen_read_file(quant_path, quant)) {
    std::fprintf(stderr, "portrait_modelgen: cannot read %s or %s\n", model_path.c_str(), quant_path.c_str());
    return 1;
  }
  const size_t quant_bytes = (PORTRAIT_WEIGHTS + PORTRAIT_LAYERS) * sizeof(net_quant);
  if (data.size() != PORTRAIT_MODEL_BYTES || quant.size() != quant_bytes) {
    std::fprintf(stderr, "portrait_modelgen: expected %u and %zu bytes, got %zu and %zu\n",
                 PORTRAIT_MODEL_BYTES, quant_bytes, data.size(), quant.size());
    return 1;
  }
  portrait_model m;
  m.data = data;
  m.weight_quant.resize(PORTRAIT_WEIGHTS);
  m.layer_quant.resize(PORTRAIT_LAYERS);
  std::memcpy(m.weight_quant.data(), quant.data(), PORTRAIT_WEIGHTS * sizeof(net_quant));
  std::memcpy(m.layer_quant.data(), quant.data() + PORTRAIT_WEIGHTS * sizeof(net_quant),
              PORTRAIT_LAYERS * sizeof(net_quant));
  const std::string error = portrait_check(m.data.data(), m.weight_quant.data(), m.layer_quant.data());
  if (!error.empty()) {
    std::fprintf(stderr, "portrait_modelgen: %s: %s\n", model_path.c_str(), error.c_str());
    return 1;
  }
  return write_set(dir, m) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "import") == 0) return import(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: portrait_modelgen generate <dir>\n"
               "       portrait_modelgen import <model data> <quadruples> <dir>\n");
  return 2;
}
