// A fake camera HAL: loads each built tuning library with dlopen and reaches
// it only through the symbols a HAL uses.
#pragma once

#include <camera_hal/sensor_info.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tuning_datagen.h"
#include "tuning_records.h"

namespace fakehal {

// One built tuning library. key selects the generator's sensor data, driver is the log tag and
// getter suffix, id appears in the type-1 header, the vtable symbol name and GetID, and path is
// the built file.
struct LibraryInfo {
  const char* key;     // generator's sensor key
  const char* driver;  // log tag and getter suffix
  unsigned id;
  const char* path;
};

// The list is a function-local static, so both parameterised suites share this one list of four
// sensors.
inline const std::vector<LibraryInfo>& libraries() {
  static const std::vector<LibraryInfo> libs = {
      {"s5k3p9sp04", "s5k3p9sp04kx4417v2mipiraw", 12555, TUNING_S5K3P9SP04_PATH},
      {"hi846", "hi846kx4417mipiraw", 2119, TUNING_HI846_PATH},
      {"imx499", "imx499kx4417mipiraw", 1178, TUNING_IMX499_PATH},
      {"gc2375h", "gc2375hkx4417mipiraw", 9078, TUNING_GC2375H_PATH},
  };
  return libs;
}

// gtest calls this to print a parameter in failure messages; it prints only the key.
inline void PrintTo(const LibraryInfo& info, std::ostream* os) { *os << info.key; }

// Names each parameterised instance after its key, e.g. Sensors/TuningBuiltBlobs.<test>/hi846.
inline std::string PrintLibrary(const testing::TestParamInfo<LibraryInfo>& info) { return info.param.key; }

class Library {
 public:
  // With RTLD_NOW, unresolved symbols fail at load time, and RTLD_LOCAL keeps this library's
  // symbols from resolving another's. A failed load is only a non-fatal failure, so tests must
  // check loaded() before using the library.
  explicit Library(const LibraryInfo& info, int mode = RTLD_NOW | RTLD_LOCAL) : info_(info) {
    handle_ = dlopen(info.path, mode);
    if (!handle_) ADD_FAILURE() << "dlopen " << info.path << ": " << dlerror();
  }
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  // Copying is deleted because two copies would dlclose the same handle.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const LibraryInfo& info() const { return info_; }
  // The expected data comes from the generator by key, independently of the loaded library.
  const tuning::SensorData& data() const { return *tuning_gen::find_sensor(info_.key); }

  // A missing symbol or an unloaded library records a failure and yields null; the accessors below
  // pass that null on.
  void* symbol(const std::string& name) const {
    void* p = handle_ ? dlsym(handle_, name.c_str()) : nullptr;
    if (!p) ADD_FAILURE() << info_.key << ": no symbol " << name;
    return p;
  }

  // The exported factory takes a kind and returns the matching function pointer.
  PFN_GET_DEFAULT_DATA defaultDataFunc(int kind) const {
    auto factory = reinterpret_cast<PFN_GET_DEFAULT_DATA (*)(int)>(symbol("getDefaultDataFunc"));
    return factory ? factory(kind) : nullptr;
  }
  PFN_GET_FLICKER_PARA flickerParaFunc(int kind) const {
    auto factory = reinterpret_cast<PFN_GET_FLICKER_PARA (*)(int)>(symbol("getFlickerParaFunc"));
    return factory ? factory(kind) : nullptr;
  }

  // The scenario getters, by their mangled names.
  std::string getterSymbol(const char* record, int scenario) const {
    // record[1] tells "AE_NVRAM_T" ('E') from "AWB_NVRAM_T" ('W').
    std::string name = std::string(record[1] == 'E' ? "getAENVRAM_" : "getAWBNVRAM_") + info_.driver;
    std::string recordType = record;
    // This is the mangled name of a template function with no parameters that returns a const
    // reference. For hi846, AE, scenario 2 it gives
    // _Z29getAENVRAM_hi846kx4417mipirawIL14CAM_SCENARIO_T2EERK10AE_NVRAM_Tv.
    return "_Z" + std::to_string(name.size()) + name + "IL14CAM_SCENARIO_T" + std::to_string(scenario) + "EERK" +
           std::to_string(recordType.size()) + recordType + "v";
  }
  const AE_NVRAM_T* ae(int scenario) const {
    auto fn = reinterpret_cast<const AE_NVRAM_T& (*)()>(symbol(getterSymbol("AE_NVRAM_T", scenario)));
    // The getter returns a reference, so the tests compare this address, and the bytes behind it,
    // against the image slots.
    return fn ? &fn() : nullptr;
  }
  const AWB_NVRAM_T* awb(int scenario) const {
    auto fn = reinterpret_cast<const AWB_NVRAM_T& (*)()>(symbol(getterSymbol("AWB_NVRAM_T", scenario)));
    return fn ? &fn() : nullptr;
  }

  // Copies default-data `type` through the kind-0 function; empty on failure.
  std::vector<uint8_t> fetch(int type, size_t size) const {
    std::vector<uint8_t> out(size);
    PFN_GET_DEFAULT_DATA fn = defaultDataFunc(0);
    // Any nonzero result, and a missing function, clear the vector, so callers tell failure from
    // success by its size.
    if (!fn || fn(static_cast<CAMERA_DATA_TYPE_ENUM>(type), out.data(), static_cast<unsigned>(size)) != 0) out.clear();
    return out;
  }

 private:
  LibraryInfo info_;
  void* handle_ = nullptr;
};

// Index of the first differing byte, or -1.
inline long first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  // When n is 0, the loop never runs and the result is -1.
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

}  // namespace fakehal
