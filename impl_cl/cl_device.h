// Device choice of the OpenCL manager: the GPU model table, the platform scan
// and the development device policy. Internal to the engine: nothing here is
// part of an exported interface.
#pragma once

#include <cstddef>
#include <cstdio>

#define ZEST_CL_INTERNAL __attribute__((visibility("hidden")))

// What lets the backend run on a device the model table does not know, for
// development and tests. All off by default; a machine with a recognised GPU
// behaves the same either way.
struct OclDevPolicy {
  // After the GPU-only scan found nothing, scan again for any device type.
  bool accept_any_device_type = false;
  // An unrecognised device (model 0) gets the embedded program and counts as
  // usable; its model and name stay "Unkown", so no tuned table matches.
  bool treat_unrecognised_as_supported = false;
  // Program source used instead of the embedded one (NULL: embedded).
  const char* source_override = nullptr;
};

// Process-wide; set before a manager's Init, from one thread.
ZEST_CL_INTERNAL void nnn_ocl_set_dev_policy(const OclDevPolicy& policy);
ZEST_CL_INTERNAL OclDevPolicy nnn_ocl_dev_policy();

// GPU model of a device from its CL_DEVICE_VERSION and its platform's
// vendor string; whole strings compared exactly, first match wins.
ZEST_CL_INTERNAL int recognise_gpu_model(const char* version, const char* vendor);

// True when the model has a program of its own (the embedded source is built
// for it).
ZEST_CL_INTERNAL bool gpu_model_has_program(int model);

// Scans platforms 0 .. count-1 in order with probe(index, want_gpu), which
// returns true when that platform yields a device of the type (a GPU, or any
// type); the first platform that does is taken. The any-type scan runs only
// when the GPU scan found nothing and `accept_any` is set. Returns the
// platform index, or -1.
template <typename Probe>
int select_platform_device(int count, bool accept_any, Probe&& probe) {
  for (int i = 0; i < count; ++i) {
    if (probe(i, true)) return i;
  }
  if (!accept_any) return -1;
  for (int i = 0; i < count; ++i) {
    if (probe(i, false)) return i;
  }
  return -1;
}

// Writes a built program as the source text of a byte array (CR LF lines,
// 17 values on the first line and 16 on the others).
ZEST_CL_INTERNAL void write_cl_bin_header(FILE* f, const char* name, const unsigned char* bytes, size_t size);

// The program source embedded at build time (AllKernel.cl).
extern const char kAllKernelSource[];
