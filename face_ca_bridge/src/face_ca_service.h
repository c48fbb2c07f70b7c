// What every export shares: the log tag, the service lookup and the reply catcher.
#pragma once

#include <android/log.h>
#include <vendor/tolm/hardware/faceunlock/1.0/IFaceUnlockNative.h>

namespace face_ca {

using ::android::sp;
using ::android::hardware::Return;
using ::vendor::tolm::hardware::faceunlock::V1_0::IFaceUnlockNative;

constexpr const char* kLogTag = "ecaf_tceted";

#define FACE_CA_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, ::face_ca::kLogTag, __VA_ARGS__)
#define FACE_CA_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, ::face_ca::kLogTag, __VA_ARGS__)

// A fresh lookup per call: the service may have restarted since the last one.
inline sp<IFaceUnlockNative> faceService() { return IFaceUnlockNative::getService("default", false); }

// Local copy of a method's reply. `arrived` tells a reply that came from one
// that never did, so a lost callback cannot pass for the initial status.
template <typename Reply>
struct ReplyCatcher {
  Reply reply{};
  bool arrived = false;

  auto callback() {
    return [this](const Reply& r) {
      reply = r;
      arrived = true;
    };
  }
  bool succeeded(const ::android::hardware::details::return_status& ret) const {
    return ret.isOk() && arrived && reply.status == 0;
  }
};

// A value-returning method's result, or -1 when the transport failed.
template <typename T>
int valueOrError(const Return<T>& ret) {
  return ret.isOk() ? static_cast<int>(static_cast<T>(ret)) : -1;
}

}  // namespace face_ca
