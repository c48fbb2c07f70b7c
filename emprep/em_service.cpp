// Requests to the engineering-mode service, and the engineering-utility
// interface descriptor chosen by the platform's SDK level.
#include <cutils/properties.h>

#include <cstdlib>
#include <cstring>

#include "emlog.h"

namespace emprep {

// Reads the SDK level through env.property_get, or uses "18" when no getter is set; atoi turns a
// non-numeric value into 0.
int qor_get_android_sdk_version(const Environment& env) {
  char value[PROPERTY_VALUE_MAX];
  memset(value, 0, sizeof value);
  if (env.property_get)
    env.property_get("ro.build.version.sdk", value, "18");
  else
    strcpy(value, "18");
  // Ends the string even if the getter filled the whole buffer.
  value[sizeof value - 1] = '\0';
  EMLOGD(env, "ro.build.version.sdk:%s", value);
  return atoi(value);
}

std::u16string engineer_utile_descriptor(int sdk_version) {
  // Levels above 25 pick the first name: 26 gives the tolm.app descriptor, 25 the
  // com.tolm.services one.
  return sdk_version > 25 ? u"tolm.app.engineerutile.IQOREngineerUtileService"
                          : u"com.tolm.services.engineerutile.IQOREngineerUtileService";
}

bool startTolmEM(const Environment& env, const std::string& command, const std::string& arg1,
                 const std::string& arg2, const std::string& arg3) {
  EMLOGD(env, "ITolmEm::getService");
  // A missing lookup function and a lookup that finds no instance both end here with false, so no
  // command is sent.
  std::shared_ptr<ITolmEm> service = env.em_service ? env.em_service("default") : nullptr;
  if (!service) {
    log_raw(env, ANDROID_LOG_DEBUG, nullptr, "startTolmEM::getService() is null\n");
    return false;
  }
  return service->startEmCommand(command, arg1, arg2, arg3);
}

bool sendBroadcastFromAtcid(const Environment& env, const std::string& arg1, const std::string& arg2,
                            const std::string& arg3) {
  log_raw(env, ANDROID_LOG_DEBUG, "ATCID", "sendBroadcastFromAtcid %s %s %s\n", arg1.c_str(), arg2.c_str(),
          arg3.c_str());
  // The command name itself is passed through as the service command, followed by the three
  // arguments unchanged.
  return startTolmEM(env, "sendBroadcastFromAtcid", arg1, arg2, arg3);
}

}  // namespace emprep
