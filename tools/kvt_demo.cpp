// Runs the main job over what is built so far.
#include <android/log.h>

int main() {
  __android_log_print(ANDROID_LOG_INFO, "KVT_DEMO", "build is up; the segmentation API is not built yet");
  return 0;
}
