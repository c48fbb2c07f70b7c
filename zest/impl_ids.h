// Implementation ids, their names, and the per-layer selection text
// ("layer:number" lines) that pins layers to implementations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct _workspace_;

// The implementation ids a backend of this engine registers under.
enum zest_impl_id : int32_t {
  IMPL_LOWP = 4,          // "lowp": gemmlowp, NCHW
  IMPL_LOWP_NHWC = 12,    // "LOWP": gemmlowp, NHWC
  IMPL_CL_IMAGE16 = 18,   // "cl_image16": OpenCL half-precision images
  IMPL_COPT = 27,         // "copt": float CPU, NCHW
  IMPL_COPT_NHWC = 28,    // "COPT": float CPU, NHWC
  IMPL_QOPT_NHWC = 30,    // "QOPT": quantised uint8 CPU, NHWC
};

// Id -> name of every known implementation.
extern const std::map<int, std::string> engine_type_names;

// The id's name; "null" for unknown ids.
const char* impl_name(int id);

// Reads selection text into layer_impl; later lines for a layer win.
void load_selection(_workspace_* ws, const std::string& text);
// The same from an open stream, up to end of file or a read error.
void load_selection_file(_workspace_* ws, FILE* file);
// Selection text of gemmlowp thread counts into layer_threads.
void load_layer_threads(_workspace_* ws, const std::string& text);
// Logs "layer:id" (DEBUG, short form) for every profiled layer with its
// fastest implementation below 1000 ms; layers without one are left out.
void export_selection(_workspace_* ws);

// Appends the non-empty tokens of s separated by delim; leading characters
// found anywhere in delim are skipped. An empty delim appends s whole.
int str_split(const std::string& s, std::vector<std::string>& out, const std::string& delim);
std::string& str_rtrim(std::string& s);
std::string& str_ltrim(std::string& s);
