// Exports that pass plain records to the face-unlock service.
#include <face_ca_bridge.h>

#include <algorithm>
#include <cstring>

#include "face_ca_service.h"

using namespace ::vendor::tolm::hardware::faceunlock::V1_0;
using ::android::hardware::hidl_array;
using face_ca::faceService;
using face_ca::ReplyCatcher;
using face_ca::valueOrError;

namespace {

// Matches the 8192-byte feature[] of VADIDSavedFeature, so any accepted feature_len is a prefix of
// that array.
constexpr int32_t kMaxFeatureLength = 8192;
constexpr size_t kPackageNameBytes = 1024;
// A verify reply counts only when it carries exactly this many bytes.
constexpr uint32_t kVerifyTokenLength = 69;

// name_len is not written back. The name is capped at FACE_NAME_LEN - 1 (256) bytes, so index n is
// at most 256 and the terminator fits the 257-byte field.
void copyConfigOut(const FaceConfig& reply, face_congfig* config) {
  memcpy(&config->value1, reply.value1.data(), sizeof config->value1);
  config->value2 = reply.value2;
  config->value3 = reply.value3;
  // The reply's name may lack its terminator; the caller's field must not.
  size_t n = strnlen(reinterpret_cast<const char*>(reply.name.data()), FACE_NAME_LEN - 1);
  memcpy(config->name, reply.name.data(), n);
  config->name[n] = '\0';
  memcpy(config->block1, reply.block1.data(), sizeof config->block1);
  memcpy(config->block2, reply.block2.data(), sizeof config->block2);
  config->value4 = reply.value4;
}

// Shared by init_ta and pre_read_config. A null config or no service gives -1. The reply is copied
// out only when the transport is ok, the callback arrived and its status is 0, so on failure
// config is left as it was.
template <typename Call>
int fetchConfig(face_congfig* config, Call call) {
  if (!config) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  ReplyCatcher<FaceConfig> catcher;
  Return<void> ret = call(*service, catcher.callback());
  if (!catcher.succeeded(ret)) return -1;
  copyConfigOut(catcher.reply, config);
  return 0;
}

}  // namespace

int tolm_face_hidl_init_ta(face_congfig* config) {
  return fetchConfig(config, [](IFaceUnlockNative& s, auto cb) { return s.initTa(cb); });
}

int tolm_face_hidl_pre_read_config(face_congfig* config) {
  return fetchConfig(config, [](IFaceUnlockNative& s, auto cb) { return s.preReadConfig(cb); });
}

int tolm_face_hidl_pre_save(face_congfig* config) {
  if (!config) return -1;
  // name_len may be 0 through 257. Only that prefix of name is sent; the rest of arg stays zero
  // from its value-initialisation.
  if (config->name_len < 0 || config->name_len > FACE_NAME_LEN) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  FaceConfig arg{};
  memcpy(arg.value1.data(), &config->value1, sizeof config->value1);
  arg.value2 = config->value2;
  arg.value3 = config->value3;
  memcpy(arg.name.data(), config->name, static_cast<size_t>(config->name_len));
  memcpy(arg.block1.data(), config->block1, sizeof config->block1);
  memcpy(arg.block2.data(), config->block2, sizeof config->block2);
  arg.value4 = config->value4;
  // The service's own result, or -1 when the call did not get through.
  return valueOrError(service->preSave(arg));
}

int tolm_face_hidl_facepp_compare(float value1, float value2, const void* block, unsigned int value3,
                                  int value4, int value5, double* scores) {
  // block must hold 10000 bytes, since the hidl_array below copies that many from it.
  if (!block || !scores) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  hidl_array<uint8_t, 10000> arg(static_cast<const uint8_t*>(block));
  ReplyCatcher<FaceCompareReply> catcher;
  Return<void> ret = service->faceppCompare(value1, value2, arg, value3, value4, value5, catcher.callback());
  if (!catcher.succeeded(ret)) return -1;
  // scores must have room for three doubles.
  for (size_t i = 0; i < 3; ++i) scores[i] = static_cast<double>(catcher.reply.scores[i]);
  return 0;
}

int tolm_face_hidl_facepp_3d_compare(const VADIDSavedFeature* feature, int value,
                                     VADIDTeeFaceCompareScore* score) {
  if (!feature || !score) return -1;
  // feature_len must lie in 0..8192. Only that prefix of feature[] is sent; the rest of arg stays
  // zero.
  if (feature->feature_len < 0 || feature->feature_len > kMaxFeatureLength) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  VADIDSavedFeatureHidl arg{};
  arg.value = feature->value;
  arg.featureLength = feature->feature_len;
  memcpy(arg.feature.data(), feature->feature, static_cast<size_t>(feature->feature_len));
  memcpy(arg.block36.data(), feature->block36, sizeof feature->block36);
  memcpy(arg.block1764.data(), feature->block1764, sizeof feature->block1764);
  ReplyCatcher<VADIDTeeFaceCompareScoreHidl> catcher;
  Return<void> ret = service->facepp3dCompare(arg, value, catcher.callback());
  if (!catcher.succeeded(ret)) return -1;
  for (size_t i = 0; i < 3; ++i) score->values[i] = catcher.reply.values[i];
  return 0;
}

int tolm_face_hidl_pre_set_facepp_enroll_status(int value1, char* block, int value2) {
  if (!block) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  // block is read for a full 10000 bytes whatever value2 says.
  hidl_array<uint8_t, 10000> arg(reinterpret_cast<const uint8_t*>(block));
  return valueOrError(service->preSetFaceppEnrollStatus(value1, arg, value2));
}

int tolm_face_hidl_close_ta() {
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  return valueOrError(service->closeTa());
}

int tolm_face_hidl_facepp_set_package_name(const char* name, unsigned int length) {
  if (!name || length == 0) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  // The service's field holds 1024 bytes: a longer name is cut, and its length with it.
  size_t n = std::min<size_t>(length, kPackageNameBytes);
  hidl_array<uint8_t, 1024> arg;
  memcpy(arg.data(), name, n);
  return valueOrError(service->faceppSetPackageName(arg, static_cast<uint32_t>(n)));
}

int tolm_face_hidl_pre_get_random(long* value) {
  if (!value) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  Return<int64_t> ret = service->preGetRandom();
  if (!ret.isOk()) return -1;
  *value = static_cast<long>(static_cast<int64_t>(ret));
  // -1 on transport failure. Otherwise the value is always stored, and the result is 1 when it is
  // zero and 0 when it is not.
  return *value == 0 ? 1 : 0;
}

int tolm_face_hidl_pre_save_tee(int value1, char* name, unsigned int value2, int value3) {
  FACE_CA_LOGD("tolm_face_hidl_pre_save_tee FACE_NAME_LEN:%d", FACE_NAME_LEN);
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  // Without a name the service gets an all-zero one.
  hidl_array<uint8_t, 260> arg;
  // A given name is read for all 260 bytes of arg, however long the string is.
  if (name) memcpy(arg.data(), name, arg.size());
  return valueOrError(service->preSaveTee(value1, arg, value2, value3));
}

int tolm_face_hidl_pre_enroll_tee(enroll_result* result, hw_auth_token_t* token) {
  if (!result || !token) return -1;
  FACE_CA_LOGD("tolm_face_hidl_pre_enroll_tee sizeof enum face_direction:%d sizeof FACE_DIRECTION_CENTER:%d",
               static_cast<int>(sizeof(enum face_direction)),
               static_cast<int>(sizeof(FACE_DIRECTION_CENTER)));
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  // The token's 100 bytes are copied as they are.
  hidl_array<uint8_t, 100> arg(token->bytes);
  ReplyCatcher<EnrollResult> catcher;
  Return<void> ret = service->preEnrollTee(arg, catcher.callback());
  if (!catcher.succeeded(ret)) return -1;
  for (size_t i = 0; i < 4; ++i) result->values[i] = catcher.reply.values[i];
  // Only the low byte of the fifth reply value is kept; for example, 0x1ff becomes 0xff.
  result->last = static_cast<uint8_t>(catcher.reply.values[4] & 0xff);
  return 0;
}

int tolm_face_hidl_pre_verify_tee(int value1, int value2, long value3, char* output, unsigned int* length) {
  if (!output || !length) return -1;
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  ReplyCatcher<VerifyResult> catcher;
  Return<void> ret = service->preVerifyTee(value1, value2, value3, catcher.callback());
  if (!catcher.succeeded(ret)) return -1;
  *length = catcher.reply.length;
  if (catcher.reply.length != kVerifyTokenLength) return -1;
  // output must have room for 69 bytes.
  memcpy(output, catcher.reply.payload.data(), kVerifyTokenLength);
  return 0;
}

int tolm_face_hidl_init_enroll_tee() {
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  return valueOrError(service->initEnrollTee());
}

int tolm_check_hidl_if_model_update_tee() {
  sp<IFaceUnlockNative> service = faceService();
  if (service == nullptr) return -1;
  FACE_CA_LOGD("IFaceHwBinder->processCheckModelUpdateTee begin");
  return valueOrError(service->processCheckModelUpdateTee());
}
