// Outcome of a HIDL call: Status says whether the transport delivered it,
// Return<T> carries the method's value beside it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace android {
namespace hardware {

// A default-constructed Status is EX_NONE, so isOk() is true until an exception code is set.
class Status {
 public:
  enum Exception : int32_t {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_HAS_REPLY_HEADER = -128,
    EX_TRANSACTION_FAILED = -129,
  };

  static Status ok() { return Status(); }
  static Status fromExceptionCode(int32_t exceptionCode, const char* message = nullptr);

  Status() = default;
  bool isOk() const { return mException == EX_NONE; }
  int32_t exceptionCode() const { return mException; }
  const std::string& exceptionMessage() const { return mMessage; }
  std::string description() const;

 private:
  int32_t mException = EX_NONE;
  std::string mMessage;
};

namespace details {

class return_status {
 public:
  return_status() = default;
  return_status(const Status& s) : mStatus(s) {}
  bool isOk() const { return mStatus.isOk(); }
  // Only EX_TRANSACTION_FAILED counts as a dead object; every other failure code gives false here.
  bool isDeadObject() const { return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED; }
  std::string description() const { return mStatus.description(); }
  const Status& status() const { return mStatus; }

 private:
  Status mStatus;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
 public:
  // A plain value leaves the status at its default EX_NONE, so isOk() is true.
  Return(T value) : mValue(std::move(value)) {}
  // mValue is value-initialised: 0 for integers and nullptr for pointers such as getPointer's
  // void*.
  Return(const Status& s) : details::return_status(s), mValue() {}

  // A failed transport yields a value-initialised T; callers test isOk() first.
  operator T() const { return mValue; }
  // For example, a Return<uint64_t> built from a failed Status gives 7 from withDefault(7), while
  // a successful one holding 40 gives 40.
  T withDefault(T def) const { return isOk() ? mValue : def; }

 private:
  T mValue;
};

template <>
class Return<void> : public details::return_status {
 public:
  Return() = default;
  Return(const Status& s) : details::return_status(s) {}
};

// This builds a Return<void> whose status is EX_NONE.
inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
