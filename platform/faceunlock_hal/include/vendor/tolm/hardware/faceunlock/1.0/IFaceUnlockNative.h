// The face-unlock service. Methods with a reply deliver it through the
// callback before they return; the order of declaration is the interface's.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>
#include <vendor/tolm/hardware/faceunlock/1.0/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vendor {
namespace tolm {
namespace hardware {
namespace faceunlock {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::Return;

// Implementations derive from this and override every pure virtual method. Callers hold it through
// sp, and each Return reports whether the transport call itself succeeded.
struct IFaceUnlockNative : public ::android::hidl::base::V1_0::IBase {
  // The package, version and interface name in HIDL's fully qualified form.
  static constexpr const char* descriptor = "vendor.tolm.hardware.faceunlock@1.0::IFaceUnlockNative";

  using initTa_cb = std::function<void(const FaceConfig& reply)>;
  using faceppCompare_cb = std::function<void(const FaceCompareReply& reply)>;
  using facepp3dCompare_cb = std::function<void(const VADIDTeeFaceCompareScoreHidl& reply)>;
  using preSaveImageMemory_cb = std::function<void(const FaceMemoryInfo& reply)>;
  using preReadImage_cb = std::function<void(const FaceImageData& reply)>;
  using preReadConfig_cb = std::function<void(const FaceConfig& reply)>;
  using preEnrollTee_cb = std::function<void(const EnrollResult& reply)>;
  using preVerifyTee_cb = std::function<void(const VerifyResult& reply)>;
  using forkCaFaceDetectMemory_cb = std::function<void(const FaceMemoryInfo& reply)>;

  // Returns nothing directly; the FaceConfig arrives only through the callback.
  virtual Return<void> initTa(initTa_cb _hidl_cb) = 0;
  // hidl_array fixes the block's length at 10000 bytes at compile time, so no length travels with
  // it.
  virtual Return<void> faceppCompare(float value1, float value2, const hidl_array<uint8_t, 10000>& block,
                                     uint32_t value3, int32_t value4, int32_t value5,
                                     faceppCompare_cb _hidl_cb) = 0;
  virtual Return<void> facepp3dCompare(const VADIDSavedFeatureHidl& feature, int32_t value,
                                       facepp3dCompare_cb _hidl_cb) = 0;
  // Unlike the callback methods, this and the other Return<int32_t> methods hand their single
  // result back directly.
  virtual Return<int32_t> preSetFaceppEnrollStatus(int32_t value1, const hidl_array<uint8_t, 10000>& block,
                                                   int32_t value2) = 0;
  virtual Return<int32_t> preSave(const FaceConfig& config) = 0;
  virtual Return<int32_t> preSaveImage(const FaceImageData& image) = 0;
  // Only the requested total size goes in; the FaceMemoryInfo reply arrives through the callback.
  virtual Return<void> preSaveImageMemory(uint32_t totalSize, preSaveImageMemory_cb _hidl_cb) = 0;
  virtual Return<int32_t> closeTa() = 0;
  // The name array is always 1024 bytes long; `length` travels beside it as a separate value.
  virtual Return<int32_t> faceppSetPackageName(const hidl_array<uint8_t, 1024>& name, uint32_t length) = 0;
  virtual Return<int64_t> preGetRandom() = 0;
  virtual Return<void> preReadImage(preReadImage_cb _hidl_cb) = 0;
  virtual Return<int32_t> preSaveTee(int32_t value1, const hidl_array<uint8_t, 260>& name, uint32_t value2,
                                     int32_t value3) = 0;
  virtual Return<void> preReadConfig(preReadConfig_cb _hidl_cb) = 0;
  // The token is a fixed 100-byte array; the EnrollResult comes back through the callback.
  virtual Return<void> preEnrollTee(const hidl_array<uint8_t, 100>& token, preEnrollTee_cb _hidl_cb) = 0;
  // Three plain values go in, and the VerifyResult comes back through the callback.
  virtual Return<void> preVerifyTee(int32_t value1, int32_t value2, int64_t value3,
                                    preVerifyTee_cb _hidl_cb) = 0;
  virtual Return<int32_t> initEnrollTee() = 0;
  virtual Return<int32_t> processCheckModelUpdateTee() = 0;
  // Takes an input size and an output size; forkCaFaceDetectInvoke takes the same two sizes
  // together with a command and an image.
  virtual Return<void> forkCaFaceDetectMemory(uint32_t inputSize, uint32_t outputSize,
                                              forkCaFaceDetectMemory_cb _hidl_cb) = 0;
  virtual Return<int32_t> forkCaFaceDetectInvoke(uint32_t command, uint32_t inputSize, uint32_t outputSize,
                                                 const FaceImageData& image) = 0;

  // Overrides IBase's query, whose answer arrives through `cb` like the replies above.
  Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override;

  // NULL when no service is registered under `serviceName`; getStub is accepted and ignored.
  static sp<IFaceUnlockNative> getService(const std::string& serviceName = "default", bool getStub = false);
  // A HIDL cast answers null when `parent` does not implement this interface.
  static sp<IFaceUnlockNative> castFrom(const sp<::android::hidl::base::V1_0::IBase>& parent);
  ::android::status_t registerAsService(const std::string& serviceName = "default");

 protected:
  // The destructor is protected, so the object cannot be deleted through this type and its
  // lifetime stays with sp's reference counting.
  ~IFaceUnlockNative() override;
};

}  // namespace V1_0
}  // namespace faceunlock
}  // namespace hardware
}  // namespace tolm
}  // namespace vendor
