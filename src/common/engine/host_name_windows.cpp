/*
 * Asks Windows twice, first for the length and then for the name itself.
 */
#include <windows.h>

#include <string>

#include "common/base/utf16.hpp"
#include "common/engine/host_name.hpp"

namespace ozk::detail {

std::string host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    return "unknown host";
  // On success size excludes the terminating NUL it counted before.
  name.resize(size);
  return name.empty() ? "unknown host" : from_wide_lossy(name);
}

}  // namespace ozk::detail
