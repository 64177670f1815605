/*
 * Tests how an IoError is built and shown. Errors come from errno values, native OS codes,
 * std::error_code or fields set by hand, and are checked through their kind, code, message and the
 * text of display_text and debug_string. Two tables pair codes with kinds, and loops send each
 * pair through two factory functions that must agree. The last test makes real filesystem calls
 * fail in a fresh temporary directory and converts what the standard library reports. Windows has
 * its own expectations, because errno values are turned into Win32 codes there.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "latin1_messages.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ozk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The message text depends on platform and locale, so the expected strings are built from
// error.message. The number holds on Windows too, since ENOENT and ERROR_FILE_NOT_FOUND are both
// 2.
TEST(IoError, OsErrorDisplayAndDebugForms) {
  const IoError error = IoError::from_errno(ENOENT);
  EXPECT_EQ(error.kind, "NotFound");
  EXPECT_EQ(display_text(error), error.message + " (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(debug_string(error), "Os { code: " + std::to_string(ENOENT) +
                                     ", kind: NotFound, message: \"" + error.message + "\" }");
  std::ostringstream out;
  out << error;
  // Streaming gives the debug form, which is therefore what the assertions below print when they
  // append an error with <<.
  EXPECT_EQ(out.str(), debug_string(error));
}

// Windows system messages end in a line break, which would otherwise land before the suffix:
// "denied.\r\n" has to become "denied. (os error 5)".
TEST(IoError, DisplayDropsTrailingWhiteSpaceOfTheMessage) {
  const IoError error{5, "Uncategorized", "Access is denied.\r\n"};
  EXPECT_EQ(display_text(error), "Access is denied. (os error 5)");
}

// Without an OS code there is no "(os error N)" suffix, and the debug form is Custom instead of
// Os. Only the debug form escapes the inner quotes.
TEST(IoError, ErrorWithoutOsCodeShowsItsDescription) {
  const IoError error = IoError::other("InvalidData", "stream did not contain \"valid\" UTF-8");
  EXPECT_EQ(display_text(error), "stream did not contain \"valid\" UTF-8");
  EXPECT_EQ(debug_string(error),
            R"(Custom { kind: InvalidData, error: "stream did not contain \"valid\" UTF-8" })");
}

// make_error_code(std::errc) yields the generic category, whose values are errno numbers, so the
// result must equal the one from_errno gives for EACCES.
TEST(IoError, FromErrorCodeKeepsTheCategory) {
  const IoError generic =
      IoError::from_error_code(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(generic, IoError::from_errno(EACCES));
#ifndef _WIN32
  // On POSIX the errno value is itself the OS code. On Windows EACCES (13) becomes
  // ERROR_ACCESS_DENIED (5), so this equality cannot hold there.
  EXPECT_EQ(generic.os_code, EACCES);
#endif
  EXPECT_EQ(generic.kind, "PermissionDenied");
}

TEST(IoError, MessagesOfInvalidBytesBecomeUtf8) {
  // 0xFF and 0xFE can never occur in UTF-8, so each one becomes a replacement character of its
  // own, and other() has already done this when it returns.
  const IoError described = IoError::other("InvalidData", "last read: '\xFF\xFE'");
  EXPECT_EQ(described.message,
            "last read: '" + std::string(kReplacement) + std::string(kReplacement) + "'");
  EXPECT_EQ(display_text(described), described.message);

  // Set by hand, the message keeps its bytes; what is shown of it is UTF-8 all the same.
  const IoError latin1{5, "Other",
                       "Entr\xE9"
                       "e/sortie\n"};
  // 0xE9 would start a three-byte sequence, but the plain "e" after it does not continue one, so
  // only that byte is replaced and the "e" stays. The literal is split there because a hex escape
  // would otherwise swallow the "e" as another digit.
  EXPECT_EQ(display_text(latin1), "Entr" + std::string(kReplacement) + "e/sortie (os error 5)");
  EXPECT_EQ(debug_string(latin1), "Os { code: 5, kind: Other, message: \"Entr" +
                                      std::string(kReplacement) + "e/sortie\\n\" }");
  // 0xC3 announces a second byte that never comes, which covers a sequence cut off at the end of
  // the text, here in an error without an OS code.
  EXPECT_TRUE(is_valid_utf8(debug_string(IoError{std::nullopt, "Other", "\xC3"})));
}

TEST(IoError, SystemMessagesOfALatin1LocaleBecomeUtf8) {
  const test::ScopedLatin1Messages latin1;
  if (latin1.unavailable()) {
    GTEST_SKIP() << *latin1.unavailable();
  }
  const std::string raw = std::generic_category().message(EACCES);
  // Checks the premise first: if the raw message were already valid UTF-8, there would be nothing
  // to convert and the search for kReplacement below would fail for a misleading reason.
  ASSERT_FALSE(is_valid_utf8(raw)) << raw;

  for (const IoError& error :
       {IoError::from_errno(EACCES), IoError::from_os_code(EACCES),
        IoError::from_error_code(std::make_error_code(std::errc::permission_denied))}) {
    SCOPED_TRACE(debug_string(error));
    EXPECT_TRUE(is_valid_utf8(error.message));
    EXPECT_TRUE(is_valid_utf8(display_text(error)));
    // Valid UTF-8 alone would also be true of an empty message or one whose bad bytes were
    // dropped; this shows that they were replaced.
    EXPECT_NE(error.message.find(kReplacement), std::string::npos);
  }
}

// --- kinds ----------------------------------------------------------------------------

struct KindCase {
  // An errno value in kErrnoKinds, a native Windows code in kWindowsKinds. The same number can
  // mean different things in the two.
  int code;
  const char* kind;
};

// errno values by kind, on every platform; on Windows they pass through the Win32 code of
// the same meaning where there is one.
constexpr KindCase kErrnoKinds[] = {
    {ENOENT, "NotFound"},
    {EACCES, "PermissionDenied"},
    {EPERM, "PermissionDenied"},
    {EEXIST, "AlreadyExists"},
    {EINTR, "Interrupted"},
    {EINVAL, "InvalidInput"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {ENOSPC, "StorageFull"},
    {EROFS, "ReadOnlyFilesystem"},
    {EXDEV, "CrossesDevices"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EMLINK, "TooManyLinks"},
    {ENAMETOOLONG, "InvalidFilename"},
    {EFBIG, "FileTooLarge"},
    {EDEADLK, "Deadlock"},
    {ESPIPE, "NotSeekable"},
    {EBUSY, "ResourceBusy"},
    {ENOSYS, "Unsupported"},
    {ETIMEDOUT, "TimedOut"},
    {EAGAIN, "WouldBlock"},
    {EWOULDBLOCK, "WouldBlock"},
    {EINPROGRESS, "InProgress"},
    {ENOMEM, "OutOfMemory"},
    {E2BIG, "ArgumentListTooLong"},
    {EPIPE, "BrokenPipe"},
    {ECONNREFUSED, "ConnectionRefused"},
    {ECONNRESET, "ConnectionReset"},
    {ECONNABORTED, "ConnectionAborted"},
    {ENOTCONN, "NotConnected"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {EHOSTUNREACH, "HostUnreachable"},
#ifndef _WIN32
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "FilesystemQuotaExceeded"},
#endif
    {EMFILE, "Uncategorized"},
    {EIO, "Uncategorized"},
};

// EAGAIN and EWOULDBLOCK are separate entries because they are one number on Linux but two on
// Windows.
TEST(IoError, ErrnoValuesHaveTheirKinds) {
  for (const auto& [code, kind] : kErrnoKinds) {
    SCOPED_TRACE("errno " + std::to_string(code));
    EXPECT_EQ(IoError::from_errno(code).kind, kind);
    EXPECT_EQ(IoError::from_error_code(std::error_code(code, std::generic_category())).kind, kind);
  }
}

#ifdef _WIN32

// Several codes may share a kind, as ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND do. The last
// entries pin codes that are expected to stay "Uncategorized".
constexpr KindCase kWindowsKinds[] = {
    {ERROR_FILE_NOT_FOUND, "NotFound"},
    {ERROR_PATH_NOT_FOUND, "NotFound"},
    {ERROR_ACCESS_DENIED, "PermissionDenied"},
    {ERROR_PRIVILEGE_NOT_HELD, "PermissionDenied"},
    {ERROR_ALREADY_EXISTS, "AlreadyExists"},
    {ERROR_FILE_EXISTS, "AlreadyExists"},
    {ERROR_INVALID_PARAMETER, "InvalidInput"},
    {ERROR_INVALID_NAME, "InvalidFilename"},
    {ERROR_FILENAME_EXCED_RANGE, "InvalidFilename"},
    {ERROR_DIRECTORY, "NotADirectory"},
    {ERROR_DIR_NOT_EMPTY, "DirectoryNotEmpty"},
    {ERROR_CANT_RESOLVE_FILENAME, "FilesystemLoop"},
    {ERROR_DISK_FULL, "StorageFull"},
    {1295, "FilesystemQuotaExceeded"},  // ERROR_DISK_QUOTA_EXCEEDED
    {ERROR_WRITE_PROTECT, "ReadOnlyFilesystem"},
    {ERROR_NOT_SAME_DEVICE, "CrossesDevices"},
    {ERROR_TOO_MANY_LINKS, "TooManyLinks"},
    {ERROR_FILE_TOO_LARGE, "FileTooLarge"},
    {ERROR_SEEK_ON_DEVICE, "NotSeekable"},
    {ERROR_POSSIBLE_DEADLOCK, "Deadlock"},
    {ERROR_SHARING_VIOLATION, "ResourceBusy"},
    {ERROR_BUSY, "ResourceBusy"},
    {ERROR_NOT_ENOUGH_MEMORY, "OutOfMemory"},
    {ERROR_BROKEN_PIPE, "BrokenPipe"},
    {ERROR_NO_DATA, "BrokenPipe"},
    {ERROR_CALL_NOT_IMPLEMENTED, "Unsupported"},
    {ERROR_NOT_SUPPORTED, "Unsupported"},
    {ERROR_TIMEOUT, "TimedOut"},
    {WAIT_TIMEOUT, "TimedOut"},
    {WSAETIMEDOUT, "TimedOut"},
    {WSAEINTR, "Interrupted"},
    {WSAEWOULDBLOCK, "WouldBlock"},
    {WSAECONNREFUSED, "ConnectionRefused"},
    {WSAECONNRESET, "ConnectionReset"},
    {WSAEHOSTUNREACH, "HostUnreachable"},
    {ERROR_INVALID_DATA, "Uncategorized"},
    {ERROR_TOO_MANY_OPEN_FILES, "Uncategorized"},
};

TEST(IoError, WindowsCodesHaveTheirKinds) {
  for (const auto& [code, kind] : kWindowsKinds) {
    SCOPED_TRACE("Windows code " + std::to_string(code));
    EXPECT_EQ(IoError::from_os_code(code).kind, kind);
    // The category decides how a number is read: 13 in the system category is ERROR_INVALID_DATA
    // and "Uncategorized", while 13 in the generic category is EACCES and "PermissionDenied".
    EXPECT_EQ(IoError::from_error_code(std::error_code(code, std::system_category())).kind, kind);
  }
}

// MinGW's std::filesystem reports the C runtime's errno in the generic category; the errno
// numbers mean other things as Win32 codes (13 is EACCES but ERROR_INVALID_DATA).
TEST(IoError, ErrnoValuesBecomeTheWin32CodesOfTheSameMeaning) {
  struct CodeCase {
    int errno_value;
    DWORD win32;
  };
  // Kinds alone could not verify this mapping: ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS are both
  // "AlreadyExists", so the exact code is compared.
  constexpr CodeCase kCodes[] = {{EACCES, ERROR_ACCESS_DENIED},
                                 {ENOENT, ERROR_FILE_NOT_FOUND},
                                 {EEXIST, ERROR_ALREADY_EXISTS},
                                 {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
                                 {ENOSPC, ERROR_DISK_FULL},
                                 {EINVAL, ERROR_INVALID_PARAMETER},
                                 {EXDEV, ERROR_NOT_SAME_DEVICE},
                                 {EBUSY, ERROR_BUSY},
                                 {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
                                 {ENOTDIR, ERROR_DIRECTORY},
                                 {EPIPE, ERROR_BROKEN_PIPE},
                                 {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}};
  for (const auto& [errno_value, win32] : kCodes) {
    SCOPED_TRACE("errno " + std::to_string(errno_value));
    const IoError error =
        IoError::from_error_code(std::error_code(errno_value, std::generic_category()));
    // Must be an ASSERT, as the lines below dereference the optional.
    ASSERT_TRUE(error.os_code.has_value());
    EXPECT_EQ(*error.os_code, static_cast<std::int32_t>(win32));
    // An error that came through errno must be indistinguishable from one built from the Win32
    // code directly.
    EXPECT_EQ(error, IoError::from_os_code(*error.os_code));
  }
}

// EISDIR is 21, which as a Win32 code means something else, so os_code stays empty and the number
// survives only as " (errno 21)" at the end of the message.
TEST(IoError, ErrnoValueWithoutAWin32CodeIsNamedInTheMessage) {
  const IoError error = IoError::from_errno(EISDIR);
  EXPECT_EQ(error.os_code, std::nullopt);
  EXPECT_EQ(error.kind, "IsADirectory");
  EXPECT_TRUE(error.message.ends_with(" (errno " + std::to_string(EISDIR) + ")")) << error;
}

#endif

// --- errors of real filesystem operations ------------------------------------------------

struct FilesystemCase {
  const char* name;
  // Returns the failed operation's error.
  std::error_code (*fail)(const fs::path& dir);
  const char* kind;
};

#ifdef _WIN32
// The kind expected when a path goes through a plain file as if it were a directory; the platforms
// report this differently.
constexpr const char* kBelowAPlainFile = "NotFound";  // ERROR_PATH_NOT_FOUND
// MinGW's remove tries DeleteFileW when RemoveDirectoryW fails, and reports the former's
// ERROR_ACCESS_DENIED.
constexpr const char* kNotEmpty = "PermissionDenied";
#else
constexpr const char* kBelowAPlainFile = "NotADirectory";  // ENOTDIR
constexpr const char* kNotEmpty = "DirectoryNotEmpty";
#endif

// The error code of each operation, whatever category the standard library chose, gives the
// operation's kind, and a code whose message is the platform's own for that code.
TEST(IoError, FailedFilesystemOperationsGiveTheirKindAndCode) {
  // The lambdas capture nothing, which lets them convert to the plain function pointer in
  // FilesystemCase; they get their directory only as an argument.
  const FilesystemCase cases[] = {
      {"size_of_a_missing_file",
       [](const fs::path& dir) {
         std::error_code ec;
         // The overload with ec reports failure without throwing; the returned size means nothing
         // then and is discarded.
         static_cast<void>(fs::file_size(dir / "missing", ec));
         return ec;
       },
       "NotFound"},
#ifndef _WIN32  // MinGW's rename turns every failure but ERROR_ACCESS_DENIED into EIO
      {"rename_of_a_missing_file",
       [](const fs::path& dir) {
         std::error_code ec;
         fs::rename(dir / "missing", dir / "other", ec);
         return ec;
       },
       "NotFound"},
#endif
      {"remove_of_a_directory_with_an_entry",
       [](const fs::path& dir) {
         // Setup uses the throwing overload, so a failure here cannot pass for the failure under
         // test. The "entry" directory is what makes "full" non-empty.
         fs::create_directories(dir / "full" / "entry");
         std::error_code ec;
         fs::remove(dir / "full", ec);
         return ec;
       },
       kNotEmpty},
      {"directory_below_a_plain_file",
       [](const fs::path& dir) {
         test::overwrite_file(dir / "plain", "x");
         std::error_code ec;
         fs::create_directory(dir / "plain" / "sub", ec);
         return ec;
       },
       kBelowAPlainFile},
  };
  for (const FilesystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps "missing" missing and the cases independent of one
    // another.
    const test::TempDir temp;
    const std::error_code ec = c.fail(temp.path());
    // A zero error_code means success, and there would be no failure to convert.
    ASSERT_TRUE(ec) << "the operation did not fail";
    const IoError error = IoError::from_error_code(ec);
    EXPECT_EQ(error.kind, c.kind) << error << " from " << ec.category().name() << " " << ec.value();
    ASSERT_TRUE(error.os_code.has_value()) << error;
    // Rebuilding from the code alone must give an equal error, so nothing may depend on the
    // category the library chose.
    EXPECT_EQ(error, IoError::from_os_code(*error.os_code));
  }
}

}  // namespace
}  // namespace ozk
