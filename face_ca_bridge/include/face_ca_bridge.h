// Exports of libface_ca_bridge and the records the face-unlock process hands
// them. The exports have C++ linkage: callers bind to these exact signatures.
#pragma once

#include <stdint.h>

#define FACE_CA_EXPORT __attribute__((visibility("default")))

#define FACE_NAME_LEN 257

enum face_direction {
  FACE_DIRECTION_CENTER = 0,
};

struct face_congfig {
  int64_t value1;
  int32_t value2;
  int32_t value3;
  int32_t name_len;  // read only by tolm_face_hidl_pre_save
  char name[FACE_NAME_LEN];
  uint8_t block1[5120];
  uint8_t block2[4096];
  int32_t value4;
};

typedef struct VADIDSavedFeature {
  int32_t value;
  int32_t feature_len;  // bytes of feature[] in use, at most 8192
  uint8_t feature[8192];
  uint8_t block36[36];
  uint8_t block1764[1764];
} VADIDSavedFeature;

typedef struct VADIDTeeFaceCompareScore {
  int32_t values[3];
} VADIDTeeFaceCompareScore;

struct enroll_result {
  int32_t values[4];
  uint8_t last;
};

// The service takes the token as a block of 100 bytes.
typedef struct hw_auth_token_t {
  uint8_t bytes[100];
} hw_auth_token_t;

// Up to five image parts. For sending, the caller owns the parts; after a
// read, the parts the bridge filled are malloc'd buffers the caller frees.
struct save_enroll_image {
  int32_t len[5];
  unsigned char* data[5];
};

FACE_CA_EXPORT int tolm_face_hidl_init_ta(face_congfig* config);
FACE_CA_EXPORT int tolm_face_hidl_facepp_compare(float value1, float value2, const void* block,
                                                 unsigned int value3, int value4, int value5, double* scores);
FACE_CA_EXPORT int tolm_face_hidl_facepp_3d_compare(const VADIDSavedFeature* feature, int value,
                                                    VADIDTeeFaceCompareScore* score);
FACE_CA_EXPORT int tolm_face_hidl_pre_set_facepp_enroll_status(int value1, char* block, int value2);
FACE_CA_EXPORT int tolm_face_hidl_pre_save(face_congfig* config);
FACE_CA_EXPORT int tolm_face_hidl_pre_save_image(save_enroll_image* image);
FACE_CA_EXPORT int tolm_face_hidl_close_ta();
FACE_CA_EXPORT int tolm_face_hidl_facepp_set_package_name(const char* name, unsigned int length);
FACE_CA_EXPORT int tolm_face_hidl_pre_get_random(long* value);
FACE_CA_EXPORT int tolm_face_hidl_pre_read_image(save_enroll_image* image);
FACE_CA_EXPORT int tolm_face_hidl_pre_save_tee(int value1, char* name, unsigned int value2, int value3);
FACE_CA_EXPORT int tolm_face_hidl_pre_read_config(face_congfig* config);
FACE_CA_EXPORT int tolm_face_hidl_pre_enroll_tee(enroll_result* result, hw_auth_token_t* token);
FACE_CA_EXPORT int tolm_face_hidl_pre_verify_tee(int value1, int value2, long value3, char* output,
                                                 unsigned int* length);
FACE_CA_EXPORT int tolm_face_hidl_init_enroll_tee();
FACE_CA_EXPORT int tolm_check_hidl_if_model_update_tee();
FACE_CA_EXPORT int forkCaFaceDetectInvokeCommandHidl(unsigned int command, void* input,
                                                     unsigned int inputSize, void* output,
                                                     unsigned int* outputSize);
