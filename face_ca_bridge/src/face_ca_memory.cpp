// Exports that move bulk data through a shared-memory region of the service.
#include <face_ca_bridge.h>
#include <hidlmemory/mapping.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "face_ca_service.h"

using namespace ::vendor::tolm::hardware::faceunlock::V1_0;
using ::android::hardware::mapMemory;
using ::android::hidl::memory::V1_0::IMemory;
using face_ca::faceService;
using face_ca::ReplyCatcher;
using face_ca::valueOrError;

namespace {

constexpr int kParts = 5;

// The mapped address, or NULL when the mapping cannot give one.
uint8_t* regionPointer(const sp<IMemory>& memory) {
  Return<void*> ret = memory->getPointer();
  return ret.isOk() ? static_cast<uint8_t*>(static_cast<void*>(ret)) : nullptr;
}

uint64_t regionSize(const sp<IMemory>& memory) {
  Return<uint64_t> ret = memory->getSize();
  return ret.isOk() ? static_cast<uint64_t>(ret) : 0;
}

// Formats a pointer for the "%x" log lines without passing a pointer where an unsigned is read.
unsigned logAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// A descriptor for a region the service handed out, pointing at the same memory.
FaceImageData descriptorFor(const FaceMemoryInfo& info) {
  FaceImageData image{};
  image.status = 0;
  image.value = 0;
  image.memory = info.memory;
  image.length = info.length;
  return image;
}

}  // namespace

int tolm_face_hidl_pre_save_image(save_enroll_image* image) {
  if (!image) return -1;
  // Lengths come from the caller: a negative one, or a part without bytes, is refused outright.
  int64_t total = 0;
  for (int i = 0; i < kParts; ++i) {
    if (image->len[i] < 0) return -1;
    if (image->len[i] > 0 && !image->data[i]) return -1;
    total += image->len[i];
  }
  if (total < 1 || total > INT32_MAX) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;

  FACE_CA_LOGD("tolm_face_hidl_pre_save_image begin");
  ReplyCatcher<FaceMemoryInfo> catcher;
  catcher.reply.status = 1;
  Return<void> ret = service->preSaveImageMemory(static_cast<uint32_t>(total), catcher.callback());
  const FaceMemoryInfo& info = catcher.reply;
  FACE_CA_LOGD("tolm_face_hidl_pre_save_image meminfo result = %d, len = %d", info.status, info.length);
  if (!catcher.succeeded(ret) || info.length < 1) return -1;
  if (info.length < total) return -1;

  sp<IMemory> memory = mapMemory(info.memory);
  if (memory == nullptr) return -1;
  uint8_t* region = regionPointer(memory);
  FACE_CA_LOGD("tolm_face_hidl_pre_save_image data = 0x%xH", logAddress(region));
  if (!region) return -1;
  if (regionSize(memory) < static_cast<uint64_t>(total)) return -1;

  memory->update();
  size_t offset = 0;
  for (int i = 0; i < kParts; ++i) {
    if (image->len[i] <= 0) continue;
    memcpy(region + offset, image->data[i], static_cast<size_t>(image->len[i]));
    offset += static_cast<size_t>(image->len[i]);
  }
  memory->commit();

  FaceImageData descriptor = descriptorFor(info);
  for (int i = 0; i < kParts; ++i) descriptor.lengths[i] = image->len[i];
  return valueOrError(service->preSaveImage(descriptor));
}

int tolm_face_hidl_pre_read_image(save_enroll_image* image) {
  if (!image) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;

  // The reply starts at status 1, which the result line shows when none arrives;
  // a missing reply itself is a failure (-1).
  ReplyCatcher<FaceImageData> catcher;
  catcher.reply.status = 1;
  Return<void> ret = service->preReadImage(catcher.callback());
  const FaceImageData& reply = catcher.reply;
  FACE_CA_LOGD("tolm_face_hidl_pre_read_image result = %x", static_cast<unsigned>(reply.status));
  if (!ret.isOk() || !catcher.arrived) return -1;
  if (reply.status != 0) return reply.status;

  sp<IMemory> memory = mapMemory(reply.memory);
  if (memory == nullptr) return -1;
  const uint8_t* region = regionPointer(memory);
  FACE_CA_LOGD("tolm_face_hidl_pre_read_image data = %x", logAddress(region));
  if (!region) return -1;

  // The reply's lengths are the service's word only: they must fit what it
  // reported and what is actually mapped before anything is allocated.
  uint64_t limit = reply.length > 0 ? static_cast<uint64_t>(reply.length) : 0;
  uint64_t mapped = regionSize(memory);
  if (mapped < limit) limit = mapped;
  uint64_t end = 0;
  for (int i = 0; i < kParts; ++i)
    if (reply.lengths[i] > 0) end += static_cast<uint64_t>(reply.lengths[i]);
  if (end > limit) return -1;

  memory->update();
  unsigned char* parts[kParts] = {};
  size_t offset = 0;
  for (int i = 0; i < kParts; ++i) {
    if (reply.lengths[i] <= 0) continue;
    size_t n = static_cast<size_t>(reply.lengths[i]);
    parts[i] = static_cast<unsigned char*>(malloc(n));
    if (!parts[i]) {
      FACE_CA_LOGE("tolm_face_hidl_pre_read_image no memory for part %d (%zu bytes)", i, n);
      for (unsigned char* p : parts) free(p);
      return -1;
    }
    memcpy(parts[i], region + offset, n);
    offset += n;
  }
  for (int i = 0; i < kParts; ++i) {
    if (!parts[i]) continue;
    image->len[i] = reply.lengths[i];
    image->data[i] = parts[i];
  }
  return 0;
}

int forkCaFaceDetectInvokeCommandHidl(unsigned int command, void* input, unsigned int inputSize, void* output,
                                      unsigned int* outputSize) {
  if (!outputSize) return -1;
  unsigned int outSize = *outputSize;
  if ((inputSize && !input) || (outSize && !output)) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;

  FACE_CA_LOGD("forkCaFaceDetectInvoke nInputSize=%d, nOutputSize=%d cmd=%d", static_cast<int>(inputSize),
               static_cast<int>(outSize), static_cast<int>(command));
  ReplyCatcher<FaceMemoryInfo> catcher;
  catcher.reply.status = 1;
  Return<void> ret = service->forkCaFaceDetectMemory(inputSize, outSize, catcher.callback());
  const FaceMemoryInfo& info = catcher.reply;
  if (!catcher.succeeded(ret) || info.length < 1) return -1;
  uint64_t needed = static_cast<uint64_t>(inputSize) + outSize;
  if (static_cast<uint64_t>(info.length) < needed) return -1;

  sp<IMemory> memory = mapMemory(info.memory);
  if (memory == nullptr) return -1;
  uint8_t* region = regionPointer(memory);
  if (!region) return -1;
  if (regionSize(memory) < needed) return -1;

  memory->update();
  if (inputSize) memcpy(region, input, inputSize);
  if (outSize) memcpy(region + inputSize, output, outSize);
  memory->commit();

  Return<int32_t> result = service->forkCaFaceDetectInvoke(command, inputSize, outSize, descriptorFor(info));
  if (!result.isOk()) return -1;
  // The service answers in the region whatever its result says.
  memory->read();
  if (inputSize) memcpy(input, region, inputSize);
  if (outSize) memcpy(output, region + inputSize, outSize);
  return static_cast<int32_t>(result);
}
