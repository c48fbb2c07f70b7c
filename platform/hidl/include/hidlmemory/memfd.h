// Allocation of shared memory for services of this process: a memfd of
// whole pages whose last `size` bytes are the region, so that every mapping
// made by mapMemory ends at a page boundary.
#pragma once

#include <hidl/HidlSupport.h>

#include <cstdint>

namespace android {
namespace hardware {

// Name of the memory kind allocated here.
constexpr const char* kMemfdMemoryName = "memfd";

// A zero-filled region of `size` bytes; an invalid (empty) hidl_memory when
// size is 0, too large, or the kernel refuses.
hidl_memory allocateMemfdMemory(uint64_t size);

}  // namespace hardware
}  // namespace android
