// The device's environment for the run.
#include <android/log.h>
#include <cutils/properties.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "emprep/emprep.h"

namespace emprep {

namespace {

void sleep_seconds(unsigned seconds) {
  struct timespec left = {static_cast<time_t>(seconds), 0};
  // nanosleep stores the unslept time back into left, so a signal resumes only the remainder; any
  // other error ends the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// uid and gid fall back to 1023 independently, each replaced only when its own database lookup
// succeeds.
OwnerIds lookup_media_rw() {
  OwnerIds ids{kAidMediaRw, kAidMediaRw};
  if (const struct passwd* pw = getpwnam("media_rw")) ids.uid = pw->pw_uid;
  if (const struct group* gr = getgrnam("media_rw")) ids.gid = gr->gr_gid;
  return ids;
}

}  // namespace

Environment production_environment() {
  Environment env;
  env.root = "";
  env.sleep = sleep_seconds;
  env.property_get = property_get;
  env.media_rw_ids = lookup_media_rw;
  // The path argument is unused here; ownership is set on the open descriptor.
  env.set_owner = [](int fd, const char*, uid_t uid, gid_t gid) { return fchown(fd, uid, gid); };
  env.em_service = [](const std::string& instance) { return ITolmEm::getService(instance); };
  env.log = [](int prio, const char* tag, const char* text) { __android_log_print(prio, tag, "%s", text); };
  env.file_ops = nullptr;
  return env;
}

}  // namespace emprep
