#pragma once

// Environment variables as Unicode text: env_posix.cpp or env_windows.cpp.

#include <expected>
#include <string>

#include "common/text.hpp"

namespace ozk::detail {

// Why a variable yields no text.
struct EnvVarError {
  enum class Kind { NotPresent, NotUnicode };
  Kind kind = Kind::NotPresent;
  // NotUnicode only: the value with every invalid part replaced by U+FFFD.
  std::string lossy_value;
};

// The variable's value as UTF-8 text. An empty value is text.
std::expected<std::string, EnvVarError> read_env(const std::string& name);

// NotPresent or NotUnicode("value"), the reason shown in fatal messages.
inline std::string debug_string(const EnvVarError& error) {
  if (error.kind == EnvVarError::Kind::NotPresent) {
    return "NotPresent";
  }
  return "NotUnicode(" + quote_escaped(error.lossy_value) + ")";
}

}  // namespace ozk::detail
