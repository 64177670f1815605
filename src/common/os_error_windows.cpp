// Windows: native error codes are GetLastError() values.

#include <windows.h>

#include <string>

#include "common/detail/os_error.hpp"
#include "common/text.hpp"

namespace ozk::detail {

std::string os_error_message(std::int32_t code) {
  wchar_t* buffer = nullptr;
  // No insert arguments are passed, so placeholders such as %1 must stay in the message as plain
  // text.
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // `buffer`, so the parameter takes a pointer to the pointer, cast to LPWSTR.
  const DWORD length = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                                      reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return "Unknown error " + std::to_string(code);
  }
  // wchar_t is 16 bits wide on Windows, so the cast views the same UTF-16 units; `length` leaves
  // out the terminating null.
  std::u16string_view wide(reinterpret_cast<const char16_t*>(buffer), length);
  // System messages usually end in a line break, which the trim removes.
  std::string text(trim_white_space(utf16_to_utf8_lossy(wide)));
  LocalFree(buffer);
  return text;
}

std::string_view os_error_kind(std::int32_t code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ENVVAR_NOT_FOUND: return "NotFound";
    case ERROR_ACCESS_DENIED: return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return "AlreadyExists";
    // Writing to a pipe whose reader has gone can report either code.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return "BrokenPipe";
    case ERROR_INVALID_PARAMETER: return "InvalidInput";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "StorageFull";
    case ERROR_DIRECTORY: return "NotADirectory";
    case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "OutOfMemory";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "ResourceBusy";
    case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT: return "TimedOut";
    default: return "Uncategorized";
  }
}

// Call it right after the failure, since a later API call may overwrite the thread's value.
std::int32_t last_os_error_code() { return static_cast<std::int32_t>(GetLastError()); }

}  // namespace ozk::detail
