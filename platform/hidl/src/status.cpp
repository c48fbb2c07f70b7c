/*
 * Builds a Status from an exception code and an optional message, and formats it as "Status(code):
 * message", or a fixed phrase when it is OK.
 */
#include <hidl/Status.h>

namespace android {
namespace hardware {

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
  Status s;
  s.mException = exceptionCode;
  if (message) s.mMessage = message;
  return s;
}

std::string Status::description() const {
  if (isOk()) return "No error";
  std::string text = "Status(" + std::to_string(mException) + ")";
  if (!mMessage.empty()) text += ": " + mMessage;
  return text;
}

}  // namespace hardware
}  // namespace android
