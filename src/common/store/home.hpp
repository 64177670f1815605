#pragma once

#include <string_view>

namespace ozk::detail {

// Throws FatalError with the text "<message>: <reason>".
[[noreturn]] void fatal_stop(std::string_view message, std::string_view reason);

}  // namespace ozk::detail
