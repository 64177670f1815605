/*
 * Builds IoError records from native codes, errno values, std::error_code or plain text, and
 * writes them out for people or in a structured form. The ways in meet at two points: from_os_code
 * keeps the native code and looks up kind and message for it, while other leaves the code empty.
 * Whether os_code is set later decides which form display_text and debug_string give. from_errno
 * tries for a native code first and falls back on the errno table near the end.
 */
#include "common/error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ostream>

#include "common/base/os_error.hpp"
#include "common/text.hpp"

namespace ozk {

// The switch has no default label, so compilers can warn when a new kind lacks a case. The return
// after it serves values that match no enumerator.
std::string_view to_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::InvalidFilename:
      return "InvalidFilename";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::FilesystemLoop:
      return "FilesystemLoop";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::FilesystemQuotaExceeded:
      return "FilesystemQuotaExceeded";
    case IoErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::CrossesDevices:
      return "CrossesDevices";
    case IoErrorKind::ExecutableFileBusy:
      return "ExecutableFileBusy";
    case IoErrorKind::TooManyLinks:
      return "TooManyLinks";
    case IoErrorKind::FileTooLarge:
      return "FileTooLarge";
    case IoErrorKind::Deadlock:
      return "Deadlock";
    case IoErrorKind::NotSeekable:
      return "NotSeekable";
    case IoErrorKind::ResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InProgress:
      return "InProgress";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::ArgumentListTooLong:
      return "ArgumentListTooLong";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::StaleNetworkFileHandle:
      return "StaleNetworkFileHandle";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::NetworkDown:
      return "NetworkDown";
    case IoErrorKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoErrorKind::HostUnreachable:
      return "HostUnreachable";
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::Uncategorized:
      return "Uncategorized";
  }
  return "Uncategorized";
}

std::ostream& operator<<(std::ostream& out, IoErrorKind kind) {
  return out << to_text(kind);
}

IoError IoError::from_os_code(std::int32_t code) {
  return IoError{code, detail::os_error_kind(code), detail::os_error_message(code)};
}

// To be called straight after the call that failed, because the system keeps only the latest code
// and a later call may replace it.
IoError IoError::last_os_error() {
  return from_os_code(detail::last_os_error_code());
}

IoError IoError::from_errno(int code) {
  // If the platform has a native code for this errno value, the result is the same as if that code
  // had been reported directly, with os_code set.
  if (const std::optional<std::int32_t> os_code = detail::os_code_of_errno(code)) {
    return from_os_code(*os_code);
  }
  // No native code means the same: the errno value stays out of os_code, whose numbers are
  // the platform's own, and goes into the text instead.
  return other(detail::errno_kind(code),
               detail::errno_message(code) + " (errno " + std::to_string(code) + ")");
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // The same number can mean different things in different categories. A system value is already a
  // native code; a generic one is an errno value and has to be translated, as the two differ on
  // Windows.
  if (ec.category() == std::system_category()) {
    return from_os_code(ec.value());
  }
  if (ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  // A number from another category, such as a library's own, would be misread as a native code, so
  // only its message is kept.
  return other(IoErrorKind::Other, ec.message());
}

// Leaves os_code empty, which marks the error as one without a native code. The message is taken
// by value, so it can be repaired in place and then moved into the record.
IoError IoError::other(IoErrorKind kind, std::string message) {
  // Descriptions quote what they saw (a parser's "last read: ..."), which may be any bytes.
  decode_utf8_lossy_in_place(message);
  return IoError{std::nullopt, kind, std::move(message)};
}

std::string display_text(const IoError& error) {
  // The record is a plain aggregate, so a message set by hand may still be any bytes.
  std::string message = decode_utf8_lossy(error.message);
  // A message without a code is returned with its white space as it is.
  if (!error.os_code) {
    return message;
  }
  // Trimmed so that no white space or line break at the end of the message separates it from the
  // suffix. Code 2 with the message "No such file or directory" gives "No such file or directory
  // (os error 2)".
  std::string text(trim_white_space(message));
  text += " (os error ";
  text += std::to_string(*error.os_code);
  text += ')';
  return text;
}

// Unlike display_text, this names the kind and escapes the message. "Os" marks an error with a
// native code, "Custom" one without. The message is decoded before it is quoted, so the escaping
// works on valid UTF-8.
std::string debug_string(const IoError& error) {
  const std::string message = quote_escaped(decode_utf8_lossy(error.message));
  if (!error.os_code) {
    return "Custom { kind: " + std::string(to_text(error.kind)) + ", error: " + message + " }";
  }
  return "Os { code: " + std::to_string(*error.os_code) +
         ", kind: " + std::string(to_text(error.kind)) + ", message: " + message + " }";
}

// Streams the structured form, not the one for people; use display_text for messages that a user
// reads.
std::ostream& operator<<(std::ostream& out, const IoError& error) {
  return out << debug_string(error);
}

namespace detail {

namespace {

// One row of the table below. Several codes may share a kind, as EACCES and EPERM do, so the table
// cannot be read backwards to get a code from a kind.
struct ErrnoKind {
  int code;
  IoErrorKind kind;
};

// The C runtime's values that POSIX and Windows share; EAGAIN and EWOULDBLOCK are one value
// on some systems and two on others, so this is a table searched in order, not a switch.
// Values without an entry (EMFILE, ENFILE, EIO among them) are "Uncategorized".
constexpr std::array kErrnoKinds{
    ErrnoKind{ENOENT, IoErrorKind::NotFound},
    ErrnoKind{EACCES, IoErrorKind::PermissionDenied},
    ErrnoKind{EPERM, IoErrorKind::PermissionDenied},
    ErrnoKind{EEXIST, IoErrorKind::AlreadyExists},
    ErrnoKind{EINTR, IoErrorKind::Interrupted},
    ErrnoKind{EINVAL, IoErrorKind::InvalidInput},
    ErrnoKind{ENOTDIR, IoErrorKind::NotADirectory},
    ErrnoKind{EISDIR, IoErrorKind::IsADirectory},
    ErrnoKind{ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    ErrnoKind{ELOOP, IoErrorKind::FilesystemLoop},
    ErrnoKind{ENOSPC, IoErrorKind::StorageFull},
    ErrnoKind{EROFS, IoErrorKind::ReadOnlyFilesystem},
    ErrnoKind{EXDEV, IoErrorKind::CrossesDevices},
    ErrnoKind{ETXTBSY, IoErrorKind::ExecutableFileBusy},
    ErrnoKind{EMLINK, IoErrorKind::TooManyLinks},
    ErrnoKind{ENAMETOOLONG, IoErrorKind::InvalidFilename},
    ErrnoKind{EFBIG, IoErrorKind::FileTooLarge},
    ErrnoKind{EDEADLK, IoErrorKind::Deadlock},
    ErrnoKind{ESPIPE, IoErrorKind::NotSeekable},
    ErrnoKind{EBUSY, IoErrorKind::ResourceBusy},
    ErrnoKind{ENOSYS, IoErrorKind::Unsupported},
    ErrnoKind{ETIMEDOUT, IoErrorKind::TimedOut},
    ErrnoKind{EAGAIN, IoErrorKind::WouldBlock},
    ErrnoKind{EWOULDBLOCK, IoErrorKind::WouldBlock},
    ErrnoKind{EINPROGRESS, IoErrorKind::InProgress},
    ErrnoKind{ENOMEM, IoErrorKind::OutOfMemory},
    ErrnoKind{E2BIG, IoErrorKind::ArgumentListTooLong},
    ErrnoKind{EPIPE, IoErrorKind::BrokenPipe},
    ErrnoKind{ECONNREFUSED, IoErrorKind::ConnectionRefused},
    ErrnoKind{ECONNRESET, IoErrorKind::ConnectionReset},
    ErrnoKind{ECONNABORTED, IoErrorKind::ConnectionAborted},
    ErrnoKind{ENOTCONN, IoErrorKind::NotConnected},
    ErrnoKind{EADDRINUSE, IoErrorKind::AddrInUse},
    ErrnoKind{EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    ErrnoKind{ENETDOWN, IoErrorKind::NetworkDown},
    ErrnoKind{ENETUNREACH, IoErrorKind::NetworkUnreachable},
    ErrnoKind{EHOSTUNREACH, IoErrorKind::HostUnreachable},
};

}  // namespace

// Searches by the `code` member and takes the first match. Where EAGAIN and EWOULDBLOCK are one
// value, the second row is never reached, which changes nothing because both give WouldBlock.
IoErrorKind errno_kind(int code) {
  const auto* found = std::ranges::find(kErrnoKinds, code, &ErrnoKind::code);
  // The end of the table means that no row matched. That must be tested before `found` is
  // dereferenced, and it also covers 0 and numbers that are no errno value.
  return found == kErrnoKinds.end() ? IoErrorKind::Uncategorized : found->kind;
}

std::string errno_message(int code) {
  // std::generic_category's message is the thread-safe form of strerror. It speaks the
  // locale's language in the locale's encoding (Latin-1 under de_DE.ISO-8859-1, say), and
  // every IoError message is UTF-8.
  return decode_utf8_lossy(std::generic_category().message(code));
}

}  // namespace detail
}  // namespace ozk
