// POSIX: the environment holds bytes; only valid UTF-8 counts as text.

#include <cstdlib>

#include "common/store/env.hpp"
#include "common/text.hpp"

namespace ozk::detail {

std::expected<std::string, EnvVarError> read_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::unexpected(EnvVarError{EnvVarError::Kind::NotPresent, {}});
  }
  const std::string_view bytes(value);
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(EnvVarError{EnvVarError::Kind::NotUnicode, decode_utf8_lossy(bytes)});
  }
  return std::string(bytes);
}

}  // namespace ozk::detail
