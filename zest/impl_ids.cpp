#include "impl_ids.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/types.h>

#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/libzest");

const std::map<int, std::string> engine_type_names = {
    {0, "null"},          {1, "cref"},           {2, "eigen"},
    {3, "cblas"},         {4, "lowp"},           {5, "acl_cl"},
    {6, "acl_neon"},      {7, "ncnn"},           {8, "nnpack"},
    {9, "hvx"},           {10, "hvx_nhwc"},      {11, "cblas_nhwc"},
    {12, "lowp_nhwc"},    {13, "lowp_directconv"}, {14, "lowp_groupconv"},
    {15, "lowp_winograd"}, {16, "cl_fp16"},      {17, "cl_fp32"},
    {18, "cl_image16"},   {19, "tflite"},        {20, "halide"},
    {21, "halide_nhwc"},  {22, "cref_nhwc"},     {23, "int16bit"},
    {24, "int16bit_nhwc"}, {25, "kvtc"},         {26, "kvtc_nhwc"},
    {27, "copt"},         {28, "copt_nhwc"},     {29, "qnnpack_nhwc"},
    {30, "qopt_nhwc"},    {31, "nnapi_nchw"},    {32, "nnapi_nhwc"},
    {33, "nnapi_q8_nchw"}, {34, "nnapi_q8_nhwc"}, {35, "nnlib_nhwc"},
    {36, "nnlib_q8_nhwc"}, {37, "lowp_ref_nchw"}, {38, "lowp_ref_nhwc"},
};

const char* impl_name(int id) {
  auto it = engine_type_names.find(id);
  if (it == engine_type_names.end()) it = engine_type_names.find(0);
  return it->second.c_str();
}

namespace {

constexpr float kExportCostCap = 1000.0f;  // ms; slower choices are not exported

bool is_space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

// Decimal prefix of s like atoi, clamped to the int range.
int parse_number(const std::string& s) {
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void load_line(std::string line, layer_map<int32_t>& table) {
  str_ltrim(str_rtrim(line));
  if (line.empty()) return;
  std::vector<std::string> fields;
  str_split(line, fields, ":");
  if (fields.size() != 2) return;
  str_ltrim(str_rtrim(fields[0]));
  str_ltrim(str_rtrim(fields[1]));
  table[fields[0]] = parse_number(fields[1]);
}

void load_text(const std::string& text, layer_map<int32_t>& table) {
  std::vector<std::string> lines;
  str_split(text, lines, "\n");
  for (const std::string& line : lines) load_line(line, table);
}

}  // namespace

int str_split(const std::string& s, std::vector<std::string>& out, const std::string& delim) {
  if (s.empty()) return 0;
  if (delim.empty()) {
    out.push_back(s);
    return 0;
  }
  size_t pos = s.find_first_not_of(delim);
  if (pos == std::string::npos) return 0;
  for (;;) {
    size_t idx = s.find(delim, pos);
    if (idx == std::string::npos) {
      if (pos < s.size()) out.push_back(s.substr(pos));
      return 0;
    }
    if (idx > pos) out.push_back(s.substr(pos, idx - pos));
    pos = idx + delim.size();
  }
}

std::string& str_rtrim(std::string& s) {
  size_t end = s.size();
  while (end > 0 && is_space(s[end - 1])) --end;
  s.erase(end);
  return s;
}

std::string& str_ltrim(std::string& s) {
  size_t begin = 0;
  while (begin < s.size() && is_space(s[begin])) ++begin;
  s.erase(0, begin);
  return s;
}

void load_selection(_workspace_* ws, const std::string& text) {
  if (!ws) return;
  load_text(text, ws->layer_impl);
}

void load_layer_threads(_workspace_* ws, const std::string& text) {
  if (!ws) return;
  load_text(text, ws->layer_threads);
}

void load_selection_file(_workspace_* ws, FILE* file) {
  if (!ws || !file) return;
  // Whole lines with their length, so a long line stays one line and a NUL
  // byte cannot glue the next line onto this one. -1 at end of file, on a
  // read error and when no memory is left.
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&buffer, &capacity, file)) >= 0) {
    load_line(std::string(buffer, static_cast<size_t>(length)), ws->layer_impl);
  }
  std::free(buffer);
}

void export_selection(_workspace_* ws) {
  if (!ws) return;
  for (const auto& layer : ws->profile) {
    int best_id = 0;
    bool found = false;
    float best = kExportCostCap;
    for (const auto& cost : layer.second.cost) {
      if (cost.second < best) {
        best = cost.second;
        best_id = cost.first;
        found = true;
      }
    }
    if (!found) continue;
    ZLOG_SHORT(ZEST_LOG_DEBUG, "%s:%d", layer.first.c_str(), best_id);
  }
}
