// Windows: the process environment block holds UTF-16, read with GetEnvironmentVariableW
// because the C runtime's copy misses changes made with SetEnvironmentVariableW.

#include <windows.h>

#include "common/store/env.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

std::wstring to_wide(std::string_view text) {
  const std::u16string wide = utf8_to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// nullopt when the variable does not exist.
std::optional<std::wstring> read_wide(const std::wstring& name) {
  std::wstring value(128, L'\0');
  for (;;) {
    // An empty value also returns 0 but leaves the last error untouched.
    SetLastError(0);
    const DWORD length =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::wstring();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    // Too small: length is the size needed, terminator included.
    value.resize(length);
  }
}

}  // namespace

std::expected<std::string, EnvVarError> read_env(const std::string& name) {
  const std::optional<std::wstring> value = read_wide(to_wide(name));
  if (!value) {
    return std::unexpected(EnvVarError{EnvVarError::Kind::NotPresent, {}});
  }
  const std::u16string_view units(reinterpret_cast<const char16_t*>(value->data()), value->size());
  if (std::optional<std::string> text = utf16_to_utf8(units)) {
    return *std::move(text);
  }
  return std::unexpected(EnvVarError{EnvVarError::Kind::NotUnicode, utf16_to_utf8_lossy(units)});
}

}  // namespace ozk::detail
