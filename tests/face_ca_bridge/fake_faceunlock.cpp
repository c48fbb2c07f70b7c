#include "fake_faceunlock.h"

#include <hidl/ServiceRegistry.h>
#include <hidlmemory/mapping.h>
#include <hidlmemory/memfd.h>
#include <sys/stat.h>

namespace fakefu {
namespace {

using ::android::hardware::Status;
using ::android::hardware::Void;
namespace details = ::android::hardware::details;

// Callers return this where a Return is expected, so the bridge sees a call that failed in
// transport rather than a reply carrying a bad status.
Status transportFailure() {
  return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "fake transport failure");
}

// count is in elements, so the byte count is count * sizeof(T); a 10000-element uint8_t block
// appends 10000 bytes.
template <typename T>
void appendBytes(std::vector<uint8_t>& out, const T* data, size_t count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + count * sizeof(T));
}

// Two handles name the same region when their first descriptors refer to the same device and
// inode, even if the descriptor numbers differ. A null handle, a handle without descriptors, or a
// failed fstat counts as different.
bool sameFile(const native_handle_t* a, const native_handle_t* b) {
  if (!a || !b || a->numFds < 1 || b->numFds < 1) return false;
  struct stat sa, sb;
  if (fstat(a->data[0], &sa) != 0 || fstat(b->data[0], &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Copies the whole mapped size of the region. If mapping fails, the result is an empty vector.
std::vector<uint8_t> snapshot(const hidl_memory& memory) {
  sp<::android::hidl::memory::V1_0::IMemory> m = ::android::hardware::mapMemory(memory);
  if (m == nullptr) return {};
  const uint8_t* p = static_cast<const uint8_t*>(static_cast<void*>(m->getPointer()));
  return std::vector<uint8_t>(p, p + static_cast<uint64_t>(m->getSize()));
}

}  // namespace

// Index 0 is an empty placeholder because Method starts at 1, so kNames[i] lines up with each
// Method value. Any index past the table gives "?".
const char* methodName(Method m) {
  static const char* const kNames[] = {"",
                                       "initTa",
                                       "faceppCompare",
                                       "facepp3dCompare",
                                       "preSetFaceppEnrollStatus",
                                       "preSave",
                                       "preSaveImage",
                                       "preSaveImageMemory",
                                       "closeTa",
                                       "faceppSetPackageName",
                                       "preGetRandom",
                                       "preReadImage",
                                       "preSaveTee",
                                       "preReadConfig",
                                       "preEnrollTee",
                                       "preVerifyTee",
                                       "initEnrollTee",
                                       "processCheckModelUpdateTee",
                                       "forkCaFaceDetectMemory",
                                       "forkCaFaceDetectInvoke"};
  size_t i = static_cast<size_t>(m);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

// The lookup counters are reset after registration, so lookups() counts only the lookups the code
// under test makes afterwards.
sp<FakeFaceUnlock> FakeFaceUnlock::install() {
  sp<FakeFaceUnlock> fake = new FakeFaceUnlock;
  fake->registerAsService("default");
  details::resetServiceLookupCounts();
  return fake;
}

// Only the registry entry is removed. The fake object stays alive for as long as an sp refers to
// it, so its calls can still be read.
void FakeFaceUnlock::uninstall() { details::unregisterService(IFaceUnlockNative::descriptor, "default"); }

size_t FakeFaceUnlock::lookups() {
  return details::serviceLookupCount(IFaceUnlockNative::descriptor, "default");
}

// Counts across every call since the fake was created, because record never removes entries.
size_t FakeFaceUnlock::count(Method m) const {
  size_t n = 0;
  for (const Call& c : mCalls) n += c.method == m;
  return n;
}

// Searches from the newest call so the latest match wins. The pointer refers into mCalls, and a
// later record may move the vector and leave it dangling.
const Call* FakeFaceUnlock::last(Method m) const {
  for (auto it = mCalls.rbegin(); it != mCalls.rend(); ++it)
    if (it->method == m) return &*it;
  return nullptr;
}

std::vector<uint8_t> FakeFaceUnlock::regionBytes() const { return snapshot(mRegion); }

// The Call is added before any fault is looked at, so calls answered with a transport error or no
// callback still appear in calls(). The returned reference is valid only until the next record.
Call& FakeFaceUnlock::record(Method m) {
  mCalls.push_back(Call{});
  mCalls.back().method = m;
  return mCalls.back();
}

// A scripted reply image is used only when its size matches Reply exactly; otherwise the reply
// stays zero-filled. setStatus then overrides the status field on top of either. With NoCallback
// the call returns success without ever calling cb.
template <typename Reply, typename Callback>
Return<void> FakeFaceUnlock::answer(Method m, Callback& cb) {
  Script& s = mScripts[m];
  if (s.fault == Fault::TransportError) return transportFailure();
  if (s.fault == Fault::NoCallback) return Void();
  Reply reply{};
  if (s.reply.size() == sizeof reply) memcpy(&reply, s.reply.data(), sizeof reply);
  if (s.hasStatus) reply.status = s.status;
  cb(reply);
  return Void();
}

// A status set with setStatus takes precedence over setValue: setValue 42 followed by setStatus 3
// returns 3. NoCallback has no effect here, since these methods have no callback.
template <typename T>
Return<T> FakeFaceUnlock::value(Method m) {
  Script& s = mScripts[m];
  if (s.fault == Fault::TransportError) return transportFailure();
  return static_cast<T>(s.hasStatus ? s.status : s.value);
}

// Records nine ints in this order: status, the five lengths, value, length, and the memory size.
// It also records the record's full byte image and the region's contents at the moment of the
// call.
void FakeFaceUnlock::recordDescriptor(Call& call, const FaceImageData& image) {
  call.ints.push_back(image.status);
  for (size_t i = 0; i < 5; ++i) call.ints.push_back(image.lengths[i]);
  call.ints.push_back(image.value);
  call.ints.push_back(image.length);
  call.ints.push_back(static_cast<int64_t>(image.memory.size()));
  call.bytes = bytesOf(image);
  call.region = snapshot(image.memory);
  // mRegion is the region most recently handed out by answerRegion or preReadImage, so this tells
  // whether the bridge passed back that same region.
  call.sameRegion = sameFile(image.memory.handle(), mRegion.handle());
}

Return<void> FakeFaceUnlock::answerRegion(Method m, const RegionScript& script, uint64_t asked,
                                          const std::function<void(const FaceMemoryInfo&)>& cb) {
  Script& s = mScripts[m];
  // A fault returns before allocation, so mRegion keeps the previous region.
  if (s.fault == Fault::TransportError) return transportFailure();
  if (s.fault == Fault::NoCallback) return Void();
  // regionBytes -1 means the size asked for, with a 0-byte request turned into 1 byte; 0 means no
  // memory at all; a positive value is used as given. For example, asking for 100 with regionBytes
  // 40 hands out 40 bytes.
  uint64_t bytes = script.regionBytes < 0 ? (asked ? asked : 1) : static_cast<uint64_t>(script.regionBytes);
  // Each call replaces mRegion, so later sameRegion checks compare against this newest region.
  mRegion = bytes ? ::android::hardware::allocateMemfdMemory(bytes) : hidl_memory();
  FaceMemoryInfo info{};
  info.status = script.status;
  info.memory = mRegion;
  // kRealSize reports the real size. Any other value is reported as given, which lets a 40-byte
  // region claim 100 bytes.
  info.length = static_cast<int32_t>(script.reportedLength == kRealSize ? bytes : script.reportedLength);
  cb(info);
  return Void();
}

Return<void> FakeFaceUnlock::initTa(initTa_cb cb) {
  record(Method::initTa);
  return answer<FaceConfig>(Method::initTa, cb);
}

Return<void> FakeFaceUnlock::faceppCompare(float value1, float value2,
                                           const hidl_array<uint8_t, 10000>& block, uint32_t value3,
                                           int32_t value4, int32_t value5, faceppCompare_cb cb) {
  // The floats and ints are stored in argument order. value3 is unsigned, so 4000000000 is widened
  // to int64 and stays positive.
  Call& c = record(Method::faceppCompare);
  c.floats = {value1, value2};
  c.ints = {value3, value4, value5};
  appendBytes(c.bytes, block.data(), block.size());
  return answer<FaceCompareReply>(Method::faceppCompare, cb);
}

Return<void> FakeFaceUnlock::facepp3dCompare(const VADIDSavedFeatureHidl& feature, int32_t value,
                                             facepp3dCompare_cb cb) {
  Call& c = record(Method::facepp3dCompare);
  c.ints = {value};
  // bytesOf copies the whole HIDL feature record, padding included, so tests can check every
  // offset.
  c.bytes = bytesOf(feature);
  return answer<VADIDTeeFaceCompareScoreHidl>(Method::facepp3dCompare, cb);
}

Return<int32_t> FakeFaceUnlock::preSetFaceppEnrollStatus(int32_t value1,
                                                         const hidl_array<uint8_t, 10000>& block,
                                                         int32_t value2) {
  Call& c = record(Method::preSetFaceppEnrollStatus);
  c.ints = {value1, value2};
  appendBytes(c.bytes, block.data(), block.size());
  return value<int32_t>(Method::preSetFaceppEnrollStatus);
}

Return<int32_t> FakeFaceUnlock::preSave(const FaceConfig& config) {
  // Stores the config record's full byte image for the offset checks.
  record(Method::preSave).bytes = bytesOf(config);
  return value<int32_t>(Method::preSave);
}

Return<int32_t> FakeFaceUnlock::preSaveImage(const FaceImageData& image) {
  recordDescriptor(record(Method::preSaveImage), image);
  return value<int32_t>(Method::preSaveImage);
}

Return<void> FakeFaceUnlock::preSaveImageMemory(uint32_t totalSize, preSaveImageMemory_cb cb) {
  record(Method::preSaveImageMemory).ints = {totalSize};
  // The totalSize the bridge passes is the size asked for, which matters when
  // saveRegion.regionBytes is -1.
  return answerRegion(Method::preSaveImageMemory, saveRegion, totalSize, cb);
}

Return<int32_t> FakeFaceUnlock::closeTa() {
  record(Method::closeTa);
  return value<int32_t>(Method::closeTa);
}

Return<int32_t> FakeFaceUnlock::faceppSetPackageName(const hidl_array<uint8_t, 1024>& name, uint32_t length) {
  Call& c = record(Method::faceppSetPackageName);
  c.ints = {length};
  appendBytes(c.bytes, name.data(), name.size());
  return value<int32_t>(Method::faceppSetPackageName);
}

Return<int64_t> FakeFaceUnlock::preGetRandom() {
  record(Method::preGetRandom);
  return value<int64_t>(Method::preGetRandom);
}

Return<void> FakeFaceUnlock::preReadImage(preReadImage_cb cb) {
  record(Method::preReadImage);
  Script& s = mScripts[Method::preReadImage];
  if (s.fault == Fault::TransportError) return transportFailure();
  if (s.fault == Fault::NoCallback) return Void();
  const ReadScript& r = readImage;
  // Here -1 means the payload size. With a 10-byte payload, -1 gives 10 bytes, 4 gives 4 bytes
  // holding the first 4 payload bytes, and 16 gives 16 bytes with all 10 payload bytes copied in.
  uint64_t bytes = r.regionBytes < 0 ? r.payload.size() : static_cast<uint64_t>(r.regionBytes);
  mRegion = bytes ? ::android::hardware::allocateMemfdMemory(bytes) : hidl_memory();
  if (bytes) {
    sp<::android::hidl::memory::V1_0::IMemory> m = ::android::hardware::mapMemory(mRegion);
    if (m != nullptr) {
      uint8_t* p = static_cast<uint8_t*>(static_cast<void*>(m->getPointer()));
      memcpy(p, r.payload.data(), std::min<uint64_t>(bytes, r.payload.size()));
    }
  }
  // The reply's value field is never set, so it stays zero.
  FaceImageData reply{};
  reply.status = r.status;
  for (size_t i = 0; i < 5; ++i) reply.lengths[i] = r.lengths[i];
  reply.memory = mRegion;
  // As in answerRegion, kRealSize reports the real size, and any other length is passed through
  // even if it disagrees with the region.
  reply.length = static_cast<int32_t>(r.reportedLength == kRealSize ? bytes : r.reportedLength);
  cb(reply);
  return Void();
}

Return<int32_t> FakeFaceUnlock::preSaveTee(int32_t value1, const hidl_array<uint8_t, 260>& name,
                                           uint32_t value2, int32_t value3) {
  Call& c = record(Method::preSaveTee);
  c.ints = {value1, value2, value3};
  appendBytes(c.bytes, name.data(), name.size());
  return value<int32_t>(Method::preSaveTee);
}

Return<void> FakeFaceUnlock::preReadConfig(preReadConfig_cb cb) {
  record(Method::preReadConfig);
  return answer<FaceConfig>(Method::preReadConfig, cb);
}

Return<void> FakeFaceUnlock::preEnrollTee(const hidl_array<uint8_t, 100>& token, preEnrollTee_cb cb) {
  // The token block is recorded byte for byte; the method has no other arguments.
  appendBytes(record(Method::preEnrollTee).bytes, token.data(), token.size());
  return answer<EnrollResult>(Method::preEnrollTee, cb);
}

Return<void> FakeFaceUnlock::preVerifyTee(int32_t value1, int32_t value2, int64_t value3,
                                          preVerifyTee_cb cb) {
  record(Method::preVerifyTee).ints = {value1, value2, value3};
  return answer<VerifyResult>(Method::preVerifyTee, cb);
}

Return<int32_t> FakeFaceUnlock::initEnrollTee() {
  record(Method::initEnrollTee);
  return value<int32_t>(Method::initEnrollTee);
}

Return<int32_t> FakeFaceUnlock::processCheckModelUpdateTee() {
  record(Method::processCheckModelUpdateTee);
  return value<int32_t>(Method::processCheckModelUpdateTee);
}

Return<void> FakeFaceUnlock::forkCaFaceDetectMemory(uint32_t inputSize, uint32_t outputSize,
                                                    forkCaFaceDetectMemory_cb cb) {
  record(Method::forkCaFaceDetectMemory).ints = {inputSize, outputSize};
  // The asked size is computed in 64 bits, so 4000000000 + 1000000000 stays 5000000000 instead of
  // wrapping.
  return answerRegion(Method::forkCaFaceDetectMemory, detectRegion,
                      static_cast<uint64_t>(inputSize) + outputSize, cb);
}

Return<int32_t> FakeFaceUnlock::forkCaFaceDetectInvoke(uint32_t command, uint32_t inputSize,
                                                       uint32_t outputSize, const FaceImageData& image) {
  Call& c = record(Method::forkCaFaceDetectInvoke);
  recordDescriptor(c, image);
  // command, inputSize and outputSize go in front of the nine descriptor ints, giving twelve ints
  // in argument order.
  c.ints.insert(c.ints.begin(), {command, inputSize, outputSize});
  // The write happens after recordDescriptor has taken its snapshot. call.region therefore shows
  // the region as it arrived, while regionBytes() later shows the bytes written here.
  sp<::android::hidl::memory::V1_0::IMemory> m = ::android::hardware::mapMemory(image.memory);
  if (m != nullptr && !detectWrite.empty()) {
    uint64_t size = m->getSize();
    uint8_t* p = static_cast<uint8_t*>(static_cast<void*>(m->getPointer()));
    // Writing stops at the mapped size, so an offset near the end writes only the bytes that fit,
    // and an offset past the end writes nothing.
    for (size_t i = 0; i < detectWrite.size() && detectWriteOffset + i < size; ++i)
      p[detectWriteOffset + i] = detectWrite[i];
  }
  return value<int32_t>(Method::forkCaFaceDetectInvoke);
}

}  // namespace fakefu
