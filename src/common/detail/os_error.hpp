#pragma once

// Platform half of IoError: os_error_posix.cpp or os_error_windows.cpp.

#include <cstdint>
#include <string>
#include <string_view>

namespace ozk::detail {

std::string os_error_message(std::int32_t code);
std::string_view os_error_kind(std::int32_t code);
std::int32_t last_os_error_code();

// errno values, which exist on every platform (the C runtime's own on Windows).
std::string_view errno_kind(int code);
std::string errno_message(int code);

}  // namespace ozk::detail
