// POSIX: native error codes are errno values.

#include <cerrno>

#include "common/base/os_error.hpp"

namespace ozk::detail {

std::string os_error_message(std::int32_t code) {
  return errno_message(code);
}

IoErrorKind os_error_kind(std::int32_t code) {
  // The values that the C runtime of Windows lacks.
  switch (code) {
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case EDQUOT:
      return IoErrorKind::FilesystemQuotaExceeded;
    default:
      return errno_kind(code);
  }
}

std::int32_t last_os_error_code() {
  return errno;
}

std::optional<std::int32_t> os_code_of_errno(int code) {
  return code;
}

}  // namespace ozk::detail
