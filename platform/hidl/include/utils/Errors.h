// Status codes of the platform's native services.
#pragma once

#include <cerrno>
#include <cstdint>

namespace android {

typedef int32_t status_t;

enum {
  OK = 0,
  NO_ERROR = 0,
  UNKNOWN_ERROR = INT32_MIN,
  NO_MEMORY = -ENOMEM,
  BAD_VALUE = -EINVAL,
  NAME_NOT_FOUND = -ENOENT,
  ALREADY_EXISTS = -EEXIST,
  DEAD_OBJECT = -EPIPE,
};

}  // namespace android
