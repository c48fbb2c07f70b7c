// Runs the main job over what is built so far: the engine's identity, then a
// camera HAL's first look at each sensor tuning library (default data per
// type and the flicker parameters), loaded the way the HAL loads them.
#include <camera_hal/camera_nvram.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "workspace.h"

namespace {

struct Library {
  const char* name;
  const char* path;
};

const Library kLibraries[] = {
    {"tuning_s5k3p9sp04", TUNING_S5K3P9SP04_PATH},
    {"tuning_hi846", TUNING_HI846_PATH},
    {"tuning_imx499", TUNING_IMX499_PATH},
    {"tuning_gc2375h", TUNING_GC2375H_PATH},
};

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

int show(const Library& lib) {
  void* handle = dlopen(lib.path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::printf("%s: cannot load: %s\n", lib.name, dlerror());
    return 1;
  }
  auto default_factory = reinterpret_cast<PFN_GET_DEFAULT_DATA (*)(int)>(dlsym(handle, "getDefaultDataFunc"));
  auto flicker_factory = reinterpret_cast<PFN_GET_FLICKER_PARA (*)(int)>(dlsym(handle, "getFlickerParaFunc"));
  if (!default_factory || !flicker_factory) {
    std::printf("%s: getters missing\n", lib.name);
    dlclose(handle);
    return 1;
  }
  std::printf("%s\n", lib.name);
  PFN_GET_DEFAULT_DATA get_default = default_factory(0);
  std::vector<uint8_t> buffer(4 << 20);
  for (int type = CAMERA_DATA_TYPE_0; type <= CAMERA_DATA_TYPE_10; ++type) {
    std::fill(buffer.begin(), buffer.end(), 0);
    int rc = get_default(static_cast<CAMERA_DATA_TYPE_ENUM>(type), buffer.data(), buffer.size());
    std::printf("  default data type %2d: rc %d, digest %08x\n", type, rc, fnv1a(buffer.data(), buffer.size()));
  }
  PFN_GET_FLICKER_PARA get_flicker = flicker_factory(0);
  uint32_t flicker[140 / 4] = {};  // one flicker record: 9 levels, 24 coefficients, 2 indices
  int rc = get_flicker(0, 1, flicker);
  std::printf("  flicker (mode 0, binning 1): rc %d, levels", rc);
  for (int i = 0; i < 9; ++i) std::printf(" %u", flicker[i]);
  std::printf("\n");
  dlclose(handle);
  return 0;
}

}  // namespace

int main() {
  std::printf("engine: %s\n", zest_version().c_str());
  int failures = 0;
  for (const Library& lib : kLibraries) failures += show(lib);
  return failures == 0 ? 0 : 1;
}
