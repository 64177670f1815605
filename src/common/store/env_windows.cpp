// Windows: the variable as UTF-16 from the process environment block, then as UTF-8.

#include "common/base/utf16.hpp"
#include "common/base/windows_env.hpp"
#include "common/store/env.hpp"
#include "common/text.hpp"

namespace ozk::detail {

std::expected<std::string, EnvVarError> read_env(const std::string& name) {
  const std::optional<std::wstring> value = read_wide_env(to_wide(name));
  if (!value) {
    return std::unexpected(EnvVarError{EnvVarError::Kind::NotPresent, {}});
  }
  if (std::optional<std::string> text = from_wide(*value)) {
    return *std::move(text);
  }
  return std::unexpected(EnvVarError{EnvVarError::Kind::NotUnicode, from_wide_lossy(*value)});
}

}  // namespace ozk::detail
