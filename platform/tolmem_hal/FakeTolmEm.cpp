/*
 * Records the four strings of each startEmCommand call and answers with a result that can be
 * changed; one mutex covers both the call list and the result.
 */
#include <vendor/factory/hardware/tolmem/1.0/FakeTolmEm.h>

namespace vendor {
namespace factory {
namespace hardware {
namespace tolmem {
namespace V1_0 {

bool FakeTolmEm::startEmCommand(const std::string& command, const std::string& arg1, const std::string& arg2,
                                const std::string& arg3) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({command, arg1, arg2, arg3});
  return result_;
}

std::vector<TolmEmCall> FakeTolmEm::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller gets a snapshot while later calls keep appending.
  return calls_;
}

void FakeTolmEm::set_result(bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = result;
}

}  // namespace V1_0
}  // namespace tolmem
}  // namespace hardware
}  // namespace factory
}  // namespace vendor
