/*
 * Turns native error codes, errno values and std::error_code into one IoError, and renders it as
 * text. The factories end in an aggregate of code, kind and message, with the code absent when the
 * failure has no operating-system number. Both text functions branch on that absence, so it
 * decides the wording a reader sees.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "common/detail/os_error.hpp"
#include "common/text.hpp"

namespace ozk {

IoError IoError::from_os_code(std::int32_t code) {
  return IoError{code, std::string(detail::os_error_kind(code)), detail::os_error_message(code)};
}

// Call it straight after the failing call, since a later one may overwrite the thread's error.
IoError IoError::last_os_error() {
  return from_os_code(detail::last_os_error_code());
}

IoError IoError::from_errno(int code) {
  return IoError{code, std::string(detail::errno_kind(code)), detail::errno_message(code)};
}

// The category tells which number space the value belongs to, so it picks the lookup.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return from_os_code(ec.value());
  }
  if (ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  // A number from another category would be misread as a system code, so only its message is kept.
  return other("Other", ec.message());
}

IoError IoError::other(std::string_view kind, std::string message) {
  return IoError{std::nullopt, std::string(kind), std::move(message)};
}

std::string display_text(const IoError& error) {
  if (!error.os_code) {
    return error.message;
  }
  // Trimmed because a system message may end in a line break, which would split the suffix from
  // it.
  std::string text(trim_white_space(error.message));
  text += " (os error ";
  text += std::to_string(*error.os_code);
  text += ')';
  return text;
}

// Unlike display_text, keeps the message untrimmed and escapes it, so stray whitespace is not
// lost.
std::string debug_string(const IoError& error) {
  if (!error.os_code) {
    return "Custom { kind: " + error.kind + ", error: " + quote_escaped(error.message) + " }";
  }
  return "Os { code: " + std::to_string(*error.os_code) + ", kind: " + error.kind +
         ", message: " + quote_escaped(error.message) + " }";
}

std::ostream& operator<<(std::ostream& out, const IoError& error) {
  return out << debug_string(error);
}

namespace detail {

// Codes not listed share the default kind; errno_message still tells them apart.
std::string_view errno_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EPIPE:
      return "BrokenPipe";
    // Where EWOULDBLOCK equals EAGAIN, as on Linux, a separate case for it would be a duplicate
    // and not compile.
    case EAGAIN:
      return "WouldBlock";
    case ENOMEM:
      return "OutOfMemory";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EXDEV:
      return "CrossesDevices";
    case EBUSY:
      return "ResourceBusy";
    default:  // EMFILE and ENFILE among them
      return "Uncategorized";
  }
}

std::string errno_message(int code) {
  // std::generic_category's message is the thread-safe form of strerror.
  return std::generic_category().message(code);
}

}  // namespace detail
}  // namespace ozk
