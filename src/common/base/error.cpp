#include "common/error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ostream>

#include "common/base/os_error.hpp"
#include "common/text.hpp"

namespace ozk {

IoError IoError::from_os_code(std::int32_t code) {
  return IoError{code, std::string(detail::os_error_kind(code)), detail::os_error_message(code)};
}

IoError IoError::last_os_error() {
  return from_os_code(detail::last_os_error_code());
}

IoError IoError::from_errno(int code) {
  if (const std::optional<std::int32_t> os_code = detail::os_code_of_errno(code)) {
    return from_os_code(*os_code);
  }
  // No native code means the same: the errno value stays out of os_code, whose numbers are
  // the platform's own, and goes into the text instead.
  return other(detail::errno_kind(code),
               detail::errno_message(code) + " (errno " + std::to_string(code) + ")");
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return from_os_code(ec.value());
  }
  if (ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return other("Other", ec.message());
}

IoError IoError::other(std::string_view kind, std::string message) {
  // Descriptions quote what they saw (a parser's "last read: ..."), which may be any bytes.
  decode_utf8_lossy_in_place(message);
  return IoError{std::nullopt, std::string(kind), std::move(message)};
}

std::string display_text(const IoError& error) {
  // The record is a plain aggregate, so a message set by hand may still be any bytes.
  std::string message = decode_utf8_lossy(error.message);
  if (!error.os_code) {
    return message;
  }
  std::string text(trim_white_space(message));
  text += " (os error ";
  text += std::to_string(*error.os_code);
  text += ')';
  return text;
}

std::string debug_string(const IoError& error) {
  const std::string message = quote_escaped(decode_utf8_lossy(error.message));
  if (!error.os_code) {
    return "Custom { kind: " + error.kind + ", error: " + message + " }";
  }
  return "Os { code: " + std::to_string(*error.os_code) + ", kind: " + error.kind +
         ", message: " + message + " }";
}

std::ostream& operator<<(std::ostream& out, const IoError& error) {
  return out << debug_string(error);
}

namespace detail {

namespace {

struct ErrnoKind {
  int code;
  std::string_view kind;
};

// The C runtime's values that POSIX and Windows share; EAGAIN and EWOULDBLOCK are one value
// on some systems and two on others, so this is a table searched in order, not a switch.
// Values without an entry (EMFILE, ENFILE, EIO among them) are "Uncategorized".
constexpr std::array kErrnoKinds{
    ErrnoKind{ENOENT, "NotFound"},
    ErrnoKind{EACCES, "PermissionDenied"},
    ErrnoKind{EPERM, "PermissionDenied"},
    ErrnoKind{EEXIST, "AlreadyExists"},
    ErrnoKind{EINTR, "Interrupted"},
    ErrnoKind{EINVAL, "InvalidInput"},
    ErrnoKind{ENOTDIR, "NotADirectory"},
    ErrnoKind{EISDIR, "IsADirectory"},
    ErrnoKind{ENOTEMPTY, "DirectoryNotEmpty"},
    ErrnoKind{ELOOP, "FilesystemLoop"},
    ErrnoKind{ENOSPC, "StorageFull"},
    ErrnoKind{EROFS, "ReadOnlyFilesystem"},
    ErrnoKind{EXDEV, "CrossesDevices"},
    ErrnoKind{ETXTBSY, "ExecutableFileBusy"},
    ErrnoKind{EMLINK, "TooManyLinks"},
    ErrnoKind{ENAMETOOLONG, "InvalidFilename"},
    ErrnoKind{EFBIG, "FileTooLarge"},
    ErrnoKind{EDEADLK, "Deadlock"},
    ErrnoKind{ESPIPE, "NotSeekable"},
    ErrnoKind{EBUSY, "ResourceBusy"},
    ErrnoKind{ENOSYS, "Unsupported"},
    ErrnoKind{ETIMEDOUT, "TimedOut"},
    ErrnoKind{EAGAIN, "WouldBlock"},
    ErrnoKind{EWOULDBLOCK, "WouldBlock"},
    ErrnoKind{EINPROGRESS, "InProgress"},
    ErrnoKind{ENOMEM, "OutOfMemory"},
    ErrnoKind{E2BIG, "ArgumentListTooLong"},
    ErrnoKind{EPIPE, "BrokenPipe"},
    ErrnoKind{ECONNREFUSED, "ConnectionRefused"},
    ErrnoKind{ECONNRESET, "ConnectionReset"},
    ErrnoKind{ECONNABORTED, "ConnectionAborted"},
    ErrnoKind{ENOTCONN, "NotConnected"},
    ErrnoKind{EADDRINUSE, "AddrInUse"},
    ErrnoKind{EADDRNOTAVAIL, "AddrNotAvailable"},
    ErrnoKind{ENETDOWN, "NetworkDown"},
    ErrnoKind{ENETUNREACH, "NetworkUnreachable"},
    ErrnoKind{EHOSTUNREACH, "HostUnreachable"},
};

}  // namespace

std::string_view errno_kind(int code) {
  const auto* found = std::ranges::find(kErrnoKinds, code, &ErrnoKind::code);
  return found == kErrnoKinds.end() ? "Uncategorized" : found->kind;
}

std::string errno_message(int code) {
  // std::generic_category's message is the thread-safe form of strerror. It speaks the
  // locale's language in the locale's encoding (Latin-1 under de_DE.ISO-8859-1, say), and
  // every IoError message is UTF-8.
  return decode_utf8_lossy(std::generic_category().message(code));
}

}  // namespace detail
}  // namespace ozk
