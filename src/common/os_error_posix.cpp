// POSIX: native error codes are errno values.

#include <cerrno>

#include "common/detail/os_error.hpp"

namespace ozk::detail {

std::string os_error_message(std::int32_t code) { return errno_message(code); }
std::string_view os_error_kind(std::int32_t code) { return errno_kind(code); }
std::int32_t last_os_error_code() { return errno; }

}  // namespace ozk::detail
