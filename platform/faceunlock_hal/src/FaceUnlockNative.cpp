/*
 * Connects IFaceUnlockNative to the in-process service registry. Lookup and registration are keyed
 * by the interface descriptor plus an instance name, and a lookup yields null when nothing is
 * registered or the registered object is not an IFaceUnlockNative.
 */
#include <hidl/ServiceRegistry.h>
#include <vendor/tolm/hardware/faceunlock/1.0/IFaceUnlockNative.h>

namespace vendor {
namespace tolm {
namespace hardware {
namespace faceunlock {
namespace V1_0 {

namespace details = ::android::hardware::details;

IFaceUnlockNative::~IFaceUnlockNative() = default;

Return<void> IFaceUnlockNative::interfaceDescriptor(interfaceDescriptor_cb cb) {
  // The descriptor is turned into a temporary hidl_string for the callback, and a null callback is
  // skipped.
  if (cb) cb(descriptor);
  return ::android::hardware::Void();
}

// The bool argument is ignored, so a missing service gives null at once with no waiting, and every
// call adds one to the registry's lookup count for this name.
sp<IFaceUnlockNative> IFaceUnlockNative::getService(const std::string& serviceName, bool) {
  return details::getServiceAs<IFaceUnlockNative>(serviceName);
}

sp<IFaceUnlockNative> IFaceUnlockNative::castFrom(const sp<::android::hidl::base::V1_0::IBase>& parent) {
  return details::castInterface<IFaceUnlockNative>(parent);
}

::android::status_t IFaceUnlockNative::registerAsService(const std::string& serviceName) {
  // Passing this wraps the object in an sp<IBase>, so the registry keeps its own strong reference
  // and replaces any service already registered under the same name.
  return details::registerService(descriptor, serviceName, this);
}

}  // namespace V1_0
}  // namespace faceunlock
}  // namespace hardware
}  // namespace tolm
}  // namespace vendor
