// Maps a hidl_memory into this process.
#pragma once

#include <android/hidl/memory/1.0/IMemory.h>
#include <hidl/HidlSupport.h>

namespace android {
namespace hardware {

// NULL when the memory is empty, of an unknown kind, larger than what its
// descriptor holds, or the mapping fails. A mapping of "memfd" memory ends
// exactly at a PROT_NONE page, so any access past its end faults.
sp<::android::hidl::memory::V1_0::IMemory> mapMemory(const hidl_memory& memory);

}  // namespace hardware
}  // namespace android
