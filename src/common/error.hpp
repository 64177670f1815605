#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ozk {

// Thrown when the tool cannot go on at all (no usable home directory). what() is the
// complete message; a program catches it at its top level.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kind of an I/O failure, portable across platforms. to_text gives its name.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  InvalidInput,
  InvalidData,
  InvalidFilename,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  FilesystemLoop,
  StorageFull,
  FilesystemQuotaExceeded,
  ReadOnlyFilesystem,
  CrossesDevices,
  ExecutableFileBusy,
  TooManyLinks,
  FileTooLarge,
  Deadlock,
  NotSeekable,
  ResourceBusy,
  Unsupported,
  TimedOut,
  WouldBlock,
  InProgress,
  OutOfMemory,
  ArgumentListTooLong,
  BrokenPipe,
  StaleNetworkFileHandle,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  NetworkUnreachable,
  HostUnreachable,
  Other,
  Uncategorized,
};

std::string_view to_text(IoErrorKind kind);
std::ostream& operator<<(std::ostream& out, IoErrorKind kind);

// An I/O failure as the platform reported it.
struct IoError {
  // The operating system's error code: errno on POSIX, GetLastError() on Windows.
  // Absent for failures that did not come from the operating system.
  std::optional<std::int32_t> os_code;
  // The kind of failure, such as IoErrorKind::NotFound.
  IoErrorKind kind = IoErrorKind::Other;
  // The operating system's message for os_code, or the description of the failure. The
  // constructors below always make it UTF-8, whatever the locale's encoding.
  std::string message;

  // An error code of the platform's native error space (errno / GetLastError()).
  static IoError from_os_code(std::int32_t code);
  // The calling thread's last native error (errno / GetLastError()).
  static IoError last_os_error();
  // A C runtime errno value, as the native code of the same meaning: the value itself on
  // POSIX (the same as from_os_code), the Win32 code on Windows. An errno value without one
  // gives an error without os_code whose message names the value ("... (errno 29)").
  static IoError from_errno(int code);
  // The system category holds native codes, the generic category errno values (MinGW's
  // std::filesystem reports the C runtime's errno in it).
  static IoError from_error_code(const std::error_code& ec);
  // A failure that carries no operating-system code; invalid UTF-8 in the message becomes
  // U+FFFD.
  static IoError other(IoErrorKind kind, std::string message);

  friend bool operator==(const IoError&, const IoError&) = default;
};

// "message (os error N)" for operating-system errors, else the description.
std::string display_text(const IoError& error);

// The FatalError of a home directory that can be neither found nor created; what() is the
// same text as before, the members let a program word it for people.
class HomeDirectoryError : public FatalError {
 public:
  HomeDirectoryError(const std::string& what, std::filesystem::path dir,
                     std::optional<std::string> variable, IoError error)
      : FatalError(what),
        dir_(std::move(dir)),
        variable_(std::move(variable)),
        error_(std::move(error)) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // The environment variable that named the directory ("OZK_HOME"), if one did.
  [[nodiscard]] const std::optional<std::string>& variable() const { return variable_; }
  [[nodiscard]] const IoError& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> variable_;
  IoError error_;
};
// Os { code: 2, kind: NotFound, message: "No such file or directory" }
// or Custom { kind: Other, error: "description" }.
std::string debug_string(const IoError& error);
std::ostream& operator<<(std::ostream& out, const IoError& error);

}  // namespace ozk
