#pragma once

// Windows: the process environment block holds UTF-16, read with GetEnvironmentVariableW
// because the C runtime's copy misses changes made with SetEnvironmentVariableW.

#include <windows.h>

#include <optional>
#include <string>

namespace ozk::detail {

// The variable's value; nullopt when it does not exist.
inline std::optional<std::wstring> read_wide_env(const std::wstring& name) {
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
    // Too small: length is the size needed, terminator included; the value may also have
    // grown meanwhile, which the next round sees.
    value.resize(length);
  }
}

}  // namespace ozk::detail
