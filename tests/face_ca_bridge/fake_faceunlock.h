// A face-unlock service for tests: records a deep copy of every call, answers
// from a script, and misbehaves on request (no callback, a failed transport,
// a chosen status, regions smaller or larger than they claim).
#pragma once

#include <android/hidl/memory/1.0/IMemory.h>
#include <vendor/tolm/hardware/faceunlock/1.0/IFaceUnlockNative.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace fakefu {

using namespace ::vendor::tolm::hardware::faceunlock::V1_0;
using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_memory;
using ::android::hardware::Return;

// The interface's methods, numbered in declaration order.
enum class Method {
  initTa = 1,
  faceppCompare,
  facepp3dCompare,
  preSetFaceppEnrollStatus,
  preSave,
  preSaveImage,
  preSaveImageMemory,
  closeTa,
  faceppSetPackageName,
  preGetRandom,
  preReadImage,
  preSaveTee,
  preReadConfig,
  preEnrollTee,
  preVerifyTee,
  initEnrollTee,
  processCheckModelUpdateTee,
  forkCaFaceDetectMemory,
  forkCaFaceDetectInvoke,
};
const char* methodName(Method m);

enum class Fault {
  None,
  NoCallback,      // the call returns fine but the reply callback never runs
  TransportError,  // the call fails in transport (Return not ok)
};

struct Call {
  Method method;
  std::vector<int64_t> ints;   // integer arguments, in order
  std::vector<float> floats;   // float arguments, in order
  std::vector<uint8_t> bytes;  // the block or record argument, byte for byte
  // Descriptor methods: the region's bytes when the call came in, and whether
  // the descriptor names the region this service handed out last.
  std::vector<uint8_t> region;
  bool sameRegion = false;
};

// Reported length that follows the region's real size.
constexpr int64_t kRealSize = INT64_MIN;

// A region handed out by preSaveImageMemory or forkCaFaceDetectMemory.
struct RegionScript {
  int32_t status = 0;
  int64_t regionBytes = -1;            // real size; -1: the size asked for; 0: no memory at all
  int64_t reportedLength = kRealSize;  // length in the reply
};

// The reply of preReadImage: a region pre-filled with `payload`.
struct ReadScript {
  int32_t status = 0;
  std::array<int32_t, 5> lengths{};
  std::vector<uint8_t> payload;
  int64_t regionBytes = -1;            // -1: payload size; 0: no memory
  int64_t reportedLength = kRealSize;  // length in the reply
};

class FakeFaceUnlock : public IFaceUnlockNative {
 public:
  // Registers a new fake as "default".
  static sp<FakeFaceUnlock> install();
  static void uninstall();
  static size_t lookups();

  void setFault(Method m, Fault f) { mScripts[m].fault = f; }
  // Value of a value-returning method.
  void setValue(Method m, int64_t v) { mScripts[m].value = v; }
  // Full image of a plain reply record (FaceConfig, FaceCompareReply, ...).
  template <typename Reply>
  void setReply(Method m, const Reply& reply) {
    static_assert(std::is_trivially_copyable<Reply>::value, "plain reply records only");
    auto& image = mScripts[m].reply;
    image.resize(sizeof reply);
    memcpy(image.data(), &reply, sizeof reply);
  }
  // Overrides the status field of a plain reply (zero-filled when none was set).
  void setStatus(Method m, int32_t status) {
    mScripts[m].status = status;
    mScripts[m].hasStatus = true;
  }

  RegionScript saveRegion;    // preSaveImageMemory
  RegionScript detectRegion;  // forkCaFaceDetectMemory
  ReadScript readImage;       // preReadImage
  // forkCaFaceDetectInvoke writes these bytes into the region at this offset before it returns.
  std::vector<uint8_t> detectWrite;
  size_t detectWriteOffset = 0;

  const std::vector<Call>& calls() const { return mCalls; }
  size_t count(Method m) const;
  const Call* last(Method m) const;
  // The bytes of the region handed out last, as they are now.
  std::vector<uint8_t> regionBytes() const;

  Return<void> initTa(initTa_cb cb) override;
  Return<void> faceppCompare(float value1, float value2, const hidl_array<uint8_t, 10000>& block,
                             uint32_t value3, int32_t value4, int32_t value5, faceppCompare_cb cb) override;
  Return<void> facepp3dCompare(const VADIDSavedFeatureHidl& feature, int32_t value,
                               facepp3dCompare_cb cb) override;
  Return<int32_t> preSetFaceppEnrollStatus(int32_t value1, const hidl_array<uint8_t, 10000>& block,
                                           int32_t value2) override;
  Return<int32_t> preSave(const FaceConfig& config) override;
  Return<int32_t> preSaveImage(const FaceImageData& image) override;
  Return<void> preSaveImageMemory(uint32_t totalSize, preSaveImageMemory_cb cb) override;
  Return<int32_t> closeTa() override;
  Return<int32_t> faceppSetPackageName(const hidl_array<uint8_t, 1024>& name, uint32_t length) override;
  Return<int64_t> preGetRandom() override;
  Return<void> preReadImage(preReadImage_cb cb) override;
  Return<int32_t> preSaveTee(int32_t value1, const hidl_array<uint8_t, 260>& name, uint32_t value2,
                             int32_t value3) override;
  Return<void> preReadConfig(preReadConfig_cb cb) override;
  Return<void> preEnrollTee(const hidl_array<uint8_t, 100>& token, preEnrollTee_cb cb) override;
  Return<void> preVerifyTee(int32_t value1, int32_t value2, int64_t value3, preVerifyTee_cb cb) override;
  Return<int32_t> initEnrollTee() override;
  Return<int32_t> processCheckModelUpdateTee() override;
  Return<void> forkCaFaceDetectMemory(uint32_t inputSize, uint32_t outputSize,
                                      forkCaFaceDetectMemory_cb cb) override;
  Return<int32_t> forkCaFaceDetectInvoke(uint32_t command, uint32_t inputSize, uint32_t outputSize,
                                         const FaceImageData& image) override;

 private:
  struct Script {
    Fault fault = Fault::None;
    std::vector<uint8_t> reply;
    bool hasStatus = false;
    int32_t status = 0;
    int64_t value = 0;
  };

  Call& record(Method m);
  template <typename Reply, typename Callback>
  Return<void> answer(Method m, Callback& cb);
  template <typename T>
  Return<T> value(Method m);
  Return<void> answerRegion(Method m, const RegionScript& script, uint64_t asked,
                            const std::function<void(const FaceMemoryInfo&)>& cb);
  void recordDescriptor(Call& call, const FaceImageData& image);

  std::map<Method, Script> mScripts;
  std::vector<Call> mCalls;
  hidl_memory mRegion;
  sp<::android::hidl::memory::V1_0::IMemory> mMapping;
};

// Byte image of a plain record, for offset checks.
template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
  std::vector<uint8_t> out(sizeof value);
  memcpy(out.data(), &value, sizeof value);
  return out;
}

}  // namespace fakefu
