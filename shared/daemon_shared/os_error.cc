#include "shared/daemon_shared/os_error.h"

#include <cstring>

namespace vantrel_daemon_shared {

vantrel_runtime::ErrorCode code_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kCodeNotFound;
    case EEXIST:
      return kCodeAlreadyExists;
    case EACCES:
    case EPERM:
      return kCodePermissionDenied;
    case EINVAL:
      return kCodeInvalidArgument;
    case ENOSPC:
    case EDQUOT:
      return kCodeResourceExhausted;
    default:
      return kCodeUnknown;
  }
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

vantrel_runtime::Error os_error(std::string_view prefix, int err) {
  std::string message(prefix);
  message += errno_text(err);
  return vantrel_runtime::Error(std::move(message), code_of_errno(err));
}

}  // namespace vantrel_daemon_shared
