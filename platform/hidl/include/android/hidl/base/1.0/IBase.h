// Root of every HIDL interface.
#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>

#include <functional>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

// Every interface is reference-counted through RefBase, and the destructor is protected, so
// objects are destroyed only by decStrong when the last sp<> lets go.
struct IBase : public ::android::RefBase {
  static constexpr const char* descriptor = "android.hidl.base@1.0::IBase";

  using interfaceDescriptor_cb = std::function<void(const ::android::hardware::hidl_string&)>;
  virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb cb);
  virtual ::android::hardware::Return<void> ping();
  // This is false unless a subclass overrides it.
  virtual bool isRemote() const { return false; }

 protected:
  ~IBase() override;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
