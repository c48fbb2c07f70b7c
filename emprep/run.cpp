// The one-shot run: markers first, then the tfdata and oem trees, then the
// media-scanner request when the oem tree was walked.
#include <cstdio>

#include "emlog.h"

namespace emprep {

namespace {

// Device path under the environment's root; false when it does not fit.
bool device_path(const Environment& env, char (&out)[kPathMax], const char* path) {
  // snprintf returns the length it wanted to write, not what fit, so a result at or above the
  // buffer size means the text was cut; such a path is refused, never used cut short.
  int n = snprintf(out, sizeof out, "%s%s", env.root.c_str(), path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
    emlog(env, ANDROID_LOG_ERROR, __LINE__, "main", "path too long: %s%s", env.root.c_str(), path);
    return false;
  }
  return true;
}

// Nothing is returned: a path that does not fit or a failed copy is logged at most, and the run
// goes on to the next step.
void move_marker(const Environment& env, const char* src, const char* dst) {
  char from[kPathMax];
  char to[kPathMax];
  if (device_path(env, from, src) && device_path(env, to, dst)) copy_files_before_init(env, from, to);
}

// Gives -1 when either path does not fit under the root, otherwise whatever copy_file_loop
// reports.
int move_tree(const Environment& env, const char* src, const char* dst) {
  char from[kPathMax];
  char to[kPathMax];
  if (!device_path(env, from, src) || !device_path(env, to, dst)) return -1;
  return copy_file_loop(env, from, to);
}

}  // namespace

int run(const Environment& env, RunReport* report) {
  RunReport local;
  // Without a caller's report the results go to a local one that is dropped; the reset below
  // clears any fields left over from an earlier run.
  RunReport& r = report ? *report : local;
  r = RunReport();
  r.descriptor = engineer_utile_descriptor(qor_get_android_sdk_version(env));

  emlog(env, ANDROID_LOG_DEBUG, __LINE__, "main", "entry emprep");
  if (env.sleep) env.sleep(5);

  move_marker(env, "/data/tfdata/.sdcard_version", "/data/media/0/.sdcard_version");
  move_marker(env, "/data/tfdata/.clear_sdcard.ini", "/data/media/0/.clear_sdcard.ini");
  // The tfdata walk's result is not kept; only the oem walk decides whether the scanner is asked.
  move_tree(env, "/data/tfdata", "/data/media/0");
  r.oem_result = move_tree(env, "/data/oem", "/data/media/0");
  // The scanner request is made only when the oem copy returned exactly 0.
  if (r.oem_result == 0) {
    r.broadcast_requested = true;
    r.broadcast_result =
        sendBroadcastFromAtcid(env, "com.android.providers.media",
                               "android.intent.action.MEDIA_SCANNER_SCAN_FILE", "--ed /storage/emulated/0");
  }

  emlog(env, ANDROID_LOG_DEBUG, __LINE__, "main", "exit emprep");
  // Always 0; the outcomes a caller can check are in the report.
  return 0;
}

}  // namespace emprep
