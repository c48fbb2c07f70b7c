// The face-unlock process binds to the bridge by these symbol names, whose
// mangling carries each parameter type: any drift in a signature breaks it.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

const char* const kExports[] = {
    "_Z22tolm_face_hidl_init_taP12face_congfig",
    "_Z29tolm_face_hidl_facepp_compareffPKvjiiPd",
    "_Z32tolm_face_hidl_facepp_3d_comparePK17VADIDSavedFeatureiP24VADIDTeeFaceCompareScore",
    "_Z43tolm_face_hidl_pre_set_facepp_enroll_statusiPci",
    "_Z23tolm_face_hidl_pre_saveP12face_congfig",
    "_Z29tolm_face_hidl_pre_save_imageP17save_enroll_image",
    "_Z23tolm_face_hidl_close_tav",
    "_Z38tolm_face_hidl_facepp_set_package_namePKcj",
    "_Z29tolm_face_hidl_pre_get_randomPl",
    "_Z29tolm_face_hidl_pre_read_imageP17save_enroll_image",
    "_Z27tolm_face_hidl_pre_save_teeiPcji",
    "_Z30tolm_face_hidl_pre_read_configP12face_congfig",
    "_Z29tolm_face_hidl_pre_enroll_teeP13enroll_resultP15hw_auth_token_t",
    "_Z29tolm_face_hidl_pre_verify_teeiilPcPj",
    "_Z30tolm_face_hidl_init_enroll_teev",
    "_Z35tolm_check_hidl_if_model_update_teev",
    "_Z33forkCaFaceDetectInvokeCommandHidljPvjS_Pj",
};

TEST(BridgeExports, LibraryExportsEveryCallerSignature) {
  void* lib = dlopen(FACE_CA_BRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : kExports) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // C++ linkage only: no unmangled names.
  EXPECT_EQ(dlsym(lib, "tolm_face_hidl_init_ta"), nullptr);
  EXPECT_EQ(dlsym(lib, "forkCaFaceDetectInvokeCommandHidl"), nullptr);
  dlclose(lib);
}

}  // namespace
