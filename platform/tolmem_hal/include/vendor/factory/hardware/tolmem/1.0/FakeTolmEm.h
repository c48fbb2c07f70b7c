// A fake ITolmEm that records every command it receives and answers with a
// configurable result.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ITolmEm.h"

namespace vendor {
namespace factory {
namespace hardware {
namespace tolmem {
namespace V1_0 {

struct TolmEmCall {
  std::string command, arg1, arg2, arg3;
  bool operator==(const TolmEmCall& o) const {
    return command == o.command && arg1 == o.arg1 && arg2 == o.arg2 && arg3 == o.arg3;
  }
};

class FakeTolmEm : public ITolmEm {
 public:
  explicit FakeTolmEm(bool result = true) : result_(result) {}

  bool startEmCommand(const std::string& command, const std::string& arg1, const std::string& arg2,
                      const std::string& arg3) override;

  std::vector<TolmEmCall> calls() const;
  void set_result(bool result);

 private:
  mutable std::mutex mutex_;
  std::vector<TolmEmCall> calls_;
  bool result_;
};

}  // namespace V1_0
}  // namespace tolmem
}  // namespace hardware
}  // namespace factory
}  // namespace vendor
