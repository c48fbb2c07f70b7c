// In-process service registry standing in for the hardware service manager:
// services register under (interface descriptor, instance name) and clients
// look them up. Counts every lookup so tests can see how often a client asked.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <string>

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

// Replaces a service registered under the same names. BAD_VALUE for NULL.
status_t registerService(const std::string& descriptor, const std::string& instance,
                         const sp<IBase>& service);
// false when nothing was registered under those names.
bool unregisterService(const std::string& descriptor, const std::string& instance);
// NULL when nothing is registered; every call counts as a lookup.
sp<IBase> lookupService(const std::string& descriptor, const std::string& instance);
size_t serviceLookupCount(const std::string& descriptor, const std::string& instance);
void resetServiceLookupCounts();

// The typed side of an interface's getService / registerAsService.
template <typename I>
sp<I> castInterface(const sp<IBase>& base) {
  return sp<I>(dynamic_cast<I*>(base.get()));
}

template <typename I>
sp<I> getServiceAs(const std::string& instance) {
  return castInterface<I>(lookupService(I::descriptor, instance));
}

}  // namespace details
}  // namespace hardware
}  // namespace android
