// Stand-in for the engineering-mode HIDL interface
// vendor.factory.hardware.tolmem@1.0::ITolmEm. Calls are plain virtual calls
// in this process; services are found through an in-process registry keyed
// by instance name.
#pragma once

#include <memory>
#include <string>

namespace vendor {
namespace factory {
namespace hardware {
namespace tolmem {
namespace V1_0 {

class ITolmEm {
 public:
  static constexpr const char* descriptor = "vendor.factory.hardware.tolmem@1.0::ITolmEm";
  // Position of startEmCommand among the interface's own methods (1-based);
  // callers over binder address it by this index.
  static constexpr int kStartEmCommandIndex = 4;

  virtual ~ITolmEm() = default;

  // Runs one engineering-mode command with three arguments; true on success.
  virtual bool startEmCommand(const std::string& command, const std::string& arg1, const std::string& arg2,
                              const std::string& arg3) = 0;

  // The registered service of that instance, or null when none is registered.
  static std::shared_ptr<ITolmEm> getService(const std::string& serviceName = "default");

  // Stand-in registry: makes `service` the instance `serviceName`; null unregisters.
  static void registerService(std::shared_ptr<ITolmEm> service, const std::string& serviceName = "default");
};

}  // namespace V1_0
}  // namespace tolmem
}  // namespace hardware
}  // namespace factory
}  // namespace vendor
