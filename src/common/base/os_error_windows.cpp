// Windows: native error codes are GetLastError() values.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "common/base/os_error.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

// The Windows SDK's ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's winerror.h lacks.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

}  // namespace

// Asks the system for the message text of a code. The system allocates the buffer, so each path
// that gets a text must copy it out and then release the buffer.
std::string os_error_message(std::int32_t code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER changes the meaning of the buffer argument: the function stores a new pointer
  // through it, hence the cast of &buffer below. IGNORE_INSERTS leaves placeholders such as %1 as
  // they are, which is needed because no arguments are passed for them.
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD length = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                                      reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // A length of 0 is how FormatMessageW reports failure, for instance for a code that the system
  // has no text for. The number is then all there is to show, printed as a signed value.
  if (length == 0 || buffer == nullptr) {
    return "Unknown error " + std::to_string(code);
  }
  // wchar_t has 16 bits on Windows, so the buffer can be viewed as UTF-16 units. The length leaves
  // out the terminating null.
  std::u16string_view wide(reinterpret_cast<const char16_t*>(buffer), length);
  // System messages usually end in a line break, which the trim removes. The trimmed view points
  // into the temporary UTF-8 string, so it has to be copied into `text` within this same
  // statement.
  std::string text(trim_white_space(utf16_to_utf8_lossy(wide)));
  // Memory from ALLOCATE_BUFFER belongs to the local heap and is released with LocalFree. `text`
  // holds its own bytes by now, so nothing refers to the buffer any more.
  LocalFree(buffer);
  return text;
}

// Sorts Win32 and Winsock codes into the portable kinds in one switch, which works because Winsock
// errors have numbers of their own in the same code space. The cast back to DWORD undoes the one
// in last_os_error_code, so the value compares with the unsigned constants.
IoErrorKind os_error_kind(std::int32_t code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ENVVAR_NOT_FOUND:
      return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case WSAEACCES:
      return IoErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return IoErrorKind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    // Writing to a pipe whose other end is closing gives this code rather than ERROR_BROKEN_PIPE,
    // so both have to count as a broken pipe.
    case ERROR_NO_DATA:
      return IoErrorKind::BrokenPipe;
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL:
      return IoErrorKind::InvalidInput;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return IoErrorKind::InvalidFilename;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return IoErrorKind::StorageFull;
    case kErrorDiskQuotaExceeded:
      return IoErrorKind::FilesystemQuotaExceeded;
    case ERROR_DIRECTORY:
      return IoErrorKind::NotADirectory;
    case ERROR_DIR_NOT_EMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case ERROR_CANT_RESOLVE_FILENAME:
      return IoErrorKind::FilesystemLoop;
    case ERROR_NOT_SAME_DEVICE:
      return IoErrorKind::CrossesDevices;
    case ERROR_TOO_MANY_LINKS:
      return IoErrorKind::TooManyLinks;
    case ERROR_FILE_TOO_LARGE:
      return IoErrorKind::FileTooLarge;
    case ERROR_SEEK_ON_DEVICE:
      return IoErrorKind::NotSeekable;
    case ERROR_POSSIBLE_DEADLOCK:
      return IoErrorKind::Deadlock;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return IoErrorKind::OutOfMemory;
    // Another handle has the file open without sharing, or holds a lock on part of it. That is a
    // matter of timing and not of rights, so it is kept apart from PermissionDenied.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return IoErrorKind::ResourceBusy;
    case ERROR_WRITE_PROTECT:
      return IoErrorKind::ReadOnlyFilesystem;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
      return IoErrorKind::Unsupported;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    // This is a result of the wait functions that also turns up as an error code, so it stands
    // beside the ERROR_ and WSA timeouts.
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT:
      return IoErrorKind::TimedOut;
    case WSAEINTR:
      return IoErrorKind::Interrupted;
    case WSAEWOULDBLOCK:
      return IoErrorKind::WouldBlock;
    case WSAEINPROGRESS:
      return IoErrorKind::InProgress;
    case WSAECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case WSAECONNRESET:
      return IoErrorKind::ConnectionReset;
    case WSAECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case WSAENOTCONN:
      return IoErrorKind::NotConnected;
    case WSAEADDRINUSE:
      return IoErrorKind::AddrInUse;
    case WSAEADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case WSAENETDOWN:
      return IoErrorKind::NetworkDown;
    case WSAENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case WSAEHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    // Codes without a case end here, among them ERROR_TOO_MANY_OPEN_FILES and
    // ERROR_INVALID_HANDLE, although kErrnoCodes below can produce both.
    default:
      return IoErrorKind::Uncategorized;
  }
}

// The value is kept per thread and later API calls may overwrite it, so read it straight after the
// call that failed, before any cleanup or formatting.
std::int32_t last_os_error_code() {
  return static_cast<std::int32_t>(GetLastError());
}

namespace {

// One row of the table below, which os_code_of_errno searches by errno_value.
struct ErrnoCode {
  int errno_value;
  DWORD os_code;
};

// The Win32 code that reports the same failure as the C runtime's errno value, each of the
// same kind. EPERM, EINTR, EISDIR, ETXTBSY, EAGAIN and E2BIG have none: Windows reports
// those failures under codes of other meanings, or not at all.
constexpr std::array kErrnoCodes{
    ErrnoCode{ENOENT, ERROR_FILE_NOT_FOUND},
    ErrnoCode{EACCES, ERROR_ACCESS_DENIED},
    ErrnoCode{EEXIST, ERROR_ALREADY_EXISTS},
    ErrnoCode{ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    ErrnoCode{ENOTDIR, ERROR_DIRECTORY},
    ErrnoCode{ENOSPC, ERROR_DISK_FULL},
    ErrnoCode{EINVAL, ERROR_INVALID_PARAMETER},
    ErrnoCode{EBUSY, ERROR_BUSY},
    ErrnoCode{EXDEV, ERROR_NOT_SAME_DEVICE},
    ErrnoCode{ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    ErrnoCode{ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    ErrnoCode{EROFS, ERROR_WRITE_PROTECT},
    ErrnoCode{EMLINK, ERROR_TOO_MANY_LINKS},
    ErrnoCode{EFBIG, ERROR_FILE_TOO_LARGE},
    ErrnoCode{ESPIPE, ERROR_SEEK_ON_DEVICE},
    ErrnoCode{EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    ErrnoCode{ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    ErrnoCode{EPIPE, ERROR_BROKEN_PIPE},
    ErrnoCode{ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    ErrnoCode{ETIMEDOUT, ERROR_TIMEOUT},
    ErrnoCode{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    ErrnoCode{EBADF, ERROR_INVALID_HANDLE},
    ErrnoCode{EWOULDBLOCK, WSAEWOULDBLOCK},
    ErrnoCode{EINPROGRESS, WSAEINPROGRESS},
    ErrnoCode{ECONNREFUSED, WSAECONNREFUSED},
    ErrnoCode{ECONNRESET, WSAECONNRESET},
    ErrnoCode{ECONNABORTED, WSAECONNABORTED},
    ErrnoCode{ENOTCONN, WSAENOTCONN},
    ErrnoCode{EADDRINUSE, WSAEADDRINUSE},
    ErrnoCode{EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    ErrnoCode{ENETDOWN, WSAENETDOWN},
    ErrnoCode{ENETUNREACH, WSAENETUNREACH},
    ErrnoCode{EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

// Searches the table from the front by its errno_value member, so the first matching row decides.
// EACCES gives ERROR_ACCESS_DENIED, while EPERM has no row and gives nullopt.
std::optional<std::int32_t> os_code_of_errno(int code) {
  const auto* found = std::ranges::find(kErrnoCodes, code, &ErrnoCode::errno_value);
  if (found == kErrnoCodes.end()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(found->os_code);
}

}  // namespace ozk::detail
