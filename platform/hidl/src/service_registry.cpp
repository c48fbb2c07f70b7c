/*
 * Keeps services and lookup counts in one process-wide map keyed by descriptor and instance name,
 * and a single mutex guards every access. Registering stores a strong reference, unregistering
 * drops it, and each lookup bumps a counter whether or not it finds a service.
 */
#include <hidl/ServiceRegistry.h>

#include <map>
#include <mutex>
#include <utility>

namespace android {
namespace hardware {
namespace details {
namespace {

using Key = std::pair<std::string, std::string>;

// The services map holds strong references, so a registered object stays alive until it is
// replaced or unregistered.
struct Registry {
  std::mutex mutex;
  std::map<Key, sp<IBase>> services;
  std::map<Key, size_t> lookups;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: services may outlive static teardown
  return *r;
}

}  // namespace

status_t registerService(const std::string& descriptor, const std::string& instance,
                         const sp<IBase>& service) {
  if (service == nullptr) return BAD_VALUE;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Registering under an existing key replaces the service and drops the registry's reference to
  // the old one.
  r.services[{descriptor, instance}] = service;
  return OK;
}

bool unregisterService(const std::string& descriptor, const std::string& instance) {
  // Because old is declared before lock_guard, it is destroyed after the mutex is released. A
  // destructor that runs when this held the last reference therefore does not run under the
  // registry lock.
  sp<IBase> old;  // released outside the lock
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.services.find({descriptor, instance});
  if (it == r.services.end()) return false;
  old = it->second;
  r.services.erase(it);
  return true;
}

sp<IBase> lookupService(const std::string& descriptor, const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Lookups that find nothing are counted too, so the count shows how often a client asked, not
  // how often it succeeded.
  ++r.lookups[{descriptor, instance}];
  auto it = r.services.find({descriptor, instance});
  return it == r.services.end() ? sp<IBase>() : it->second;
}

size_t serviceLookupCount(const std::string& descriptor, const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.lookups.find({descriptor, instance});
  return it == r.lookups.end() ? 0 : it->second;
}

void resetServiceLookupCounts() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Only the counters are cleared; registered services stay in place.
  r.lookups.clear();
}

}  // namespace details
}  // namespace hardware
}  // namespace android
