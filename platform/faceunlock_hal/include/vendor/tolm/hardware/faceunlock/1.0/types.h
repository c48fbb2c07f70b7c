// Records of vendor.tolm.hardware.faceunlock@1.0, laid out as on the wire.
#pragma once

#include <hidl/HidlSupport.h>

#include <cstddef>
#include <cstdint>

namespace vendor {
namespace tolm {
namespace hardware {
namespace faceunlock {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_memory;

// The record is exactly 15412 bytes, and the static_asserts below fix every listed offset, so no
// field can move or change size without failing the build. value1 is a byte array because an
// int64_t member would be aligned to offset 8 on common ABIs.
struct FaceConfig {
  int32_t status;                 // 0 in a reply means success
  hidl_array<uint8_t, 8> value1;  // a 64-bit value at a 4-byte offset
  int32_t value2;
  int32_t reserved16;
  int32_t value3;
  int32_t reserved24;
  hidl_array<uint8_t, 260> name;
  hidl_array<uint8_t, 5120> block1;
  hidl_array<uint8_t, 4096> block2;
  hidl_array<uint8_t, 5904> reserved9504;
  int32_t value4;
};

// Four status bytes plus three 4-byte floats give 16 bytes with no padding.
struct FaceCompareReply {
  int32_t status;
  hidl_array<float, 3> scores;
};

struct VADIDTeeFaceCompareScoreHidl {
  int32_t status;
  hidl_array<int32_t, 4> values;
};

// Four bytes of status plus five int32 values make 24 bytes.
struct EnrollResult {
  int32_t status;
  hidl_array<int32_t, 5> values;
};

// The payload starts at offset 8, right after status and length.
struct VerifyResult {
  int32_t status;
  uint32_t length;
  hidl_array<uint8_t, 100> payload;
};

// A saved face feature as the service takes it.
struct VADIDSavedFeatureHidl {
  // 4 + 4 + 8192 + 36 + 1764 = 10000 bytes, which the static_assert below requires.
  int32_t value;
  int32_t featureLength;
  hidl_array<uint8_t, 8192> feature;
  hidl_array<uint8_t, 36> block36;
  hidl_array<uint8_t, 1764> block1764;
};

// hidl_memory holds 8-byte-aligned members, so four bytes of padding follow status and memory
// starts at offset 8. length sits at 8 + 40 = 48.
struct FaceMemoryInfo {
  int32_t status;
  hidl_memory memory;
  int32_t length;  // usable bytes of the region, as the service reports them
};

// Reply of preReadImage, and the descriptor handed to preSaveImage and
// forkCaFaceDetectInvoke.
struct FaceImageData {
  // lengths fills offsets 4 to 23 and value sits at 24. Four bytes of padding then align memory to
  // 32, length sits at 72, and the size is rounded up from 76 to 80.
  int32_t status;
  hidl_array<int32_t, 5> lengths;
  int32_t value;
  hidl_memory memory;
  int32_t length;
};

// If a field or its alignment changes, the build fails here rather than the bytes quietly
// shifting.
static_assert(sizeof(FaceConfig) == 15412, "FaceConfig size");
static_assert(offsetof(FaceConfig, value1) == 4, "FaceConfig layout");
static_assert(offsetof(FaceConfig, value2) == 12, "FaceConfig layout");
static_assert(offsetof(FaceConfig, value3) == 20, "FaceConfig layout");
static_assert(offsetof(FaceConfig, name) == 28, "FaceConfig layout");
static_assert(offsetof(FaceConfig, block1) == 288, "FaceConfig layout");
static_assert(offsetof(FaceConfig, block2) == 5408, "FaceConfig layout");
static_assert(offsetof(FaceConfig, reserved9504) == 9504, "FaceConfig layout");
static_assert(offsetof(FaceConfig, value4) == 15408, "FaceConfig layout");
static_assert(sizeof(FaceCompareReply) == 16, "FaceCompareReply size");
static_assert(sizeof(VADIDTeeFaceCompareScoreHidl) == 20, "score size");
static_assert(sizeof(EnrollResult) == 24, "EnrollResult size");
static_assert(sizeof(VerifyResult) == 108, "VerifyResult size");
static_assert(offsetof(VerifyResult, payload) == 8, "VerifyResult layout");
static_assert(sizeof(VADIDSavedFeatureHidl) == 10000, "feature size");
static_assert(offsetof(VADIDSavedFeatureHidl, block36) == 8200, "feature layout");
static_assert(offsetof(VADIDSavedFeatureHidl, block1764) == 8236, "feature layout");
static_assert(offsetof(FaceMemoryInfo, memory) == 8, "FaceMemoryInfo layout");
static_assert(offsetof(FaceMemoryInfo, length) == 48, "FaceMemoryInfo layout");
static_assert(sizeof(FaceImageData) == 80, "FaceImageData size");
static_assert(offsetof(FaceImageData, lengths) == 4, "FaceImageData layout");
static_assert(offsetof(FaceImageData, value) == 24, "FaceImageData layout");
static_assert(offsetof(FaceImageData, memory) == 32, "FaceImageData layout");
static_assert(offsetof(FaceImageData, length) == 72, "FaceImageData layout");

}  // namespace V1_0
}  // namespace faceunlock
}  // namespace hardware
}  // namespace tolm
}  // namespace vendor
