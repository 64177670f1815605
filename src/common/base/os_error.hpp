#pragma once

// Platform half of IoError: os_error_posix.cpp or os_error_windows.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ozk::detail {

std::string os_error_message(std::int32_t code);
IoErrorKind os_error_kind(std::int32_t code);
std::int32_t last_os_error_code();
// The native code that means the same as the C runtime's errno value: the value itself on
// POSIX; on Windows the Win32 code, or nullopt where Windows has none.
std::optional<std::int32_t> os_code_of_errno(int code);

// errno values, which exist on every platform (the C runtime's own on Windows). The kinds
// cover the values both share; os_error_kind on POSIX adds those of POSIX alone.
IoErrorKind errno_kind(int code);
// strerror's text, made UTF-8.
std::string errno_message(int code);

}  // namespace ozk::detail
