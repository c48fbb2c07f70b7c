/*
 * Keeps a process-wide map from instance name to service behind one mutex. registerService stores
 * an entry, or removes it when given null, and getService looks one up.
 */
#include <vendor/factory/hardware/tolmem/1.0/ITolmEm.h>

#include <map>
#include <mutex>

namespace vendor {
namespace factory {
namespace hardware {
namespace tolmem {
namespace V1_0 {

namespace {

std::mutex g_mutex;

std::map<std::string, std::shared_ptr<ITolmEm>>& registry() {
  static std::map<std::string, std::shared_ptr<ITolmEm>> services;
  return services;
}

}  // namespace

std::shared_ptr<ITolmEm> ITolmEm::getService(const std::string& serviceName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = registry().find(serviceName);
  // find is used rather than operator[], so asking for an unknown name returns null without
  // inserting an empty entry.
  return it == registry().end() ? nullptr : it->second;
}

void ITolmEm::registerService(std::shared_ptr<ITolmEm> service, const std::string& serviceName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (service)
    registry()[serviceName] = std::move(service);
  else
    registry().erase(serviceName);
}

}  // namespace V1_0
}  // namespace tolmem
}  // namespace hardware
}  // namespace factory
}  // namespace vendor
