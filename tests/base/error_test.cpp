/*
 * Checks how error codes turn into IoError values and how those values are worded. An IoError
 * holds an optional system code, a kind and a message, made from an errno, a system code, a
 * std::error_code or a plain description. The first tests fix the display and debug forms and the
 * repair of bytes that are not UTF-8. Two tables then pair codes with kinds, and a loop feeds each
 * row through both the direct constructor and the std::error_code one. The last test provokes real
 * filesystem failures, whose codes take the same path. On Windows, errno values are translated to
 * Win32 codes, so several expectations differ there.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <array>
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

// Wrapped in std::string wherever it is joined to other text below, since a std::string and a
// string_view have no common operator+ in C++23.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(IoError, OsErrorDisplayAndDebugForms) {
  const IoError error = IoError::from_errno(ENOENT);
  EXPECT_EQ(error.kind, IoErrorKind::NotFound);
  // The message is read from the error itself because its wording depends on the platform and
  // locale. ENOENT can stand for the system code on Windows too, as ERROR_FILE_NOT_FOUND is also
  // 2.
  EXPECT_EQ(display_text(error), error.message + " (os error " + std::to_string(ENOENT) + ")");
  // The message is pasted in unescaped, so this comparison relies on the system's text for ENOENT
  // having no quote, backslash or control character.
  EXPECT_EQ(debug_string(error), "Os { code: " + std::to_string(ENOENT) +
                                     ", kind: NotFound, message: \"" + error.message + "\" }");
  // The stream operator writes the debug form, which is what the `<< error` in the failure
  // messages further down prints.
  std::ostringstream out;
  out << error;
  EXPECT_EQ(out.str(), debug_string(error));
}

TEST(IoError, DisplayDropsTrailingWhiteSpaceOfTheMessage) {
  // System messages on Windows end in a line break, which would otherwise split the text before
  // "(os error 5)". Just the white space goes; the full stop stays.
  const IoError error{5, IoErrorKind::Uncategorized, "Access is denied.\r\n"};
  EXPECT_EQ(display_text(error), "Access is denied. (os error 5)");
}

TEST(IoError, ErrorWithoutOsCodeShowsItsDescription) {
  const IoError error =
      IoError::other(IoErrorKind::InvalidData, "stream did not contain \"valid\" UTF-8");
  EXPECT_EQ(display_text(error), "stream did not contain \"valid\" UTF-8");
  // With no system code the debug form is "Custom" and calls the text "error" instead of
  // "message". In the raw string the backslashes are literal, so the inner quotes are expected to
  // come out escaped, while the display form above leaves them bare.
  EXPECT_EQ(debug_string(error),
            R"(Custom { kind: InvalidData, error: "stream did not contain \"valid\" UTF-8" })");
}

TEST(IoError, FromErrorCodeKeepsTheCategory) {
  const IoError generic =
      IoError::from_error_code(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(generic, IoError::from_errno(EACCES));
#ifndef _WIN32
  // Left out on Windows, where the stored code is the Win32 one: EACCES is 13, but the error
  // carries ERROR_ACCESS_DENIED, which is 5.
  EXPECT_EQ(generic.os_code, EACCES);
#endif
  EXPECT_EQ(generic.kind, IoErrorKind::PermissionDenied);
}

TEST(IoError, MessagesOfInvalidBytesBecomeUtf8) {
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each is replaced on its own and two U+FFFD are
  // expected. IoError::other already does this when the error is made, as the check of the message
  // field shows.
  const IoError described = IoError::other(IoErrorKind::InvalidData, "last read: '\xFF\xFE'");
  EXPECT_EQ(described.message,
            "last read: '" + std::string(kReplacement) + std::string(kReplacement) + "'");
  EXPECT_EQ(display_text(described), described.message);

  // Set by hand, the message keeps its bytes; what is shown of it is UTF-8 all the same.
  const IoError latin1{5, IoErrorKind::Other,
                       "Entr\xE9"
                       "e/sortie\n"};
  // 0xE9 would start a three-byte sequence, but the "e" after it is no continuation byte, so that
  // one byte is replaced and the "e" survives. The literal is split after \xE9 because the hex
  // escape would otherwise take in the "e" as a further digit.
  EXPECT_EQ(display_text(latin1), "Entr" + std::string(kReplacement) + "e/sortie (os error 5)");
  // Unlike the display form, the debug form keeps the final line break and shows it as an escape.
  EXPECT_EQ(debug_string(latin1), "Os { code: 5, kind: Other, message: \"Entr" +
                                      std::string(kReplacement) + "e/sortie\\n\" }");
  // A lead byte at the very end of the text, with its continuation byte absent, must be repaired
  // as well.
  EXPECT_TRUE(is_valid_utf8(debug_string(IoError{std::nullopt, IoErrorKind::Other, "\xC3"})));
}

TEST(IoError, SystemMessagesOfALatin1LocaleBecomeUtf8) {
  const test::ScopedLatin1Messages latin1;
  if (latin1.unavailable()) {
    GTEST_SKIP() << *latin1.unavailable();
  }
  const std::string raw = std::generic_category().message(EACCES);
  // Confirms the premise: if the system's message were valid UTF-8 already, the loop below would
  // have no conversion to observe.
  ASSERT_FALSE(is_valid_utf8(raw)) << raw;

  for (const IoError& error :
       {IoError::from_errno(EACCES), IoError::from_os_code(EACCES),
        IoError::from_error_code(std::make_error_code(std::errc::permission_denied))}) {
    SCOPED_TRACE(debug_string(error));
    EXPECT_TRUE(is_valid_utf8(error.message));
    EXPECT_TRUE(is_valid_utf8(display_text(error)));
    // Valid UTF-8 alone would also be true of a plain English message. The replacement character
    // shows that the Latin-1 text really was fetched and converted.
    EXPECT_NE(error.message.find(kReplacement), std::string::npos);
  }
}

// --- kinds ----------------------------------------------------------------------------

struct KindCase {
  // An errno in kErrnoKinds, but a Win32 or Winsock code in kWindowsKinds. The same number can
  // mean different things in the two, so each table must go with its own constructor.
  int code;
  IoErrorKind kind;
};

// errno values by kind, on every platform; on Windows they pass through the Win32 code of
// the same meaning where there is one.
constexpr std::array kErrnoKinds{
    KindCase{ENOENT, IoErrorKind::NotFound},
    KindCase{EACCES, IoErrorKind::PermissionDenied},
    KindCase{EPERM, IoErrorKind::PermissionDenied},
    KindCase{EEXIST, IoErrorKind::AlreadyExists},
    KindCase{EINTR, IoErrorKind::Interrupted},
    KindCase{EINVAL, IoErrorKind::InvalidInput},
    KindCase{ENOTDIR, IoErrorKind::NotADirectory},
    KindCase{EISDIR, IoErrorKind::IsADirectory},
    KindCase{ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    KindCase{ELOOP, IoErrorKind::FilesystemLoop},
    KindCase{ENOSPC, IoErrorKind::StorageFull},
    KindCase{EROFS, IoErrorKind::ReadOnlyFilesystem},
    KindCase{EXDEV, IoErrorKind::CrossesDevices},
    KindCase{ETXTBSY, IoErrorKind::ExecutableFileBusy},
    KindCase{EMLINK, IoErrorKind::TooManyLinks},
    KindCase{ENAMETOOLONG, IoErrorKind::InvalidFilename},
    KindCase{EFBIG, IoErrorKind::FileTooLarge},
    KindCase{EDEADLK, IoErrorKind::Deadlock},
    KindCase{ESPIPE, IoErrorKind::NotSeekable},
    KindCase{EBUSY, IoErrorKind::ResourceBusy},
    KindCase{ENOSYS, IoErrorKind::Unsupported},
    KindCase{ETIMEDOUT, IoErrorKind::TimedOut},
    KindCase{EAGAIN, IoErrorKind::WouldBlock},
    KindCase{EWOULDBLOCK, IoErrorKind::WouldBlock},
    KindCase{EINPROGRESS, IoErrorKind::InProgress},
    KindCase{ENOMEM, IoErrorKind::OutOfMemory},
    KindCase{E2BIG, IoErrorKind::ArgumentListTooLong},
    KindCase{EPIPE, IoErrorKind::BrokenPipe},
    KindCase{ECONNREFUSED, IoErrorKind::ConnectionRefused},
    KindCase{ECONNRESET, IoErrorKind::ConnectionReset},
    KindCase{ECONNABORTED, IoErrorKind::ConnectionAborted},
    KindCase{ENOTCONN, IoErrorKind::NotConnected},
    KindCase{EADDRINUSE, IoErrorKind::AddrInUse},
    KindCase{EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    KindCase{ENETDOWN, IoErrorKind::NetworkDown},
    KindCase{ENETUNREACH, IoErrorKind::NetworkUnreachable},
    KindCase{EHOSTUNREACH, IoErrorKind::HostUnreachable},
#ifndef _WIN32
    KindCase{ESTALE, IoErrorKind::StaleNetworkFileHandle},
    KindCase{EDQUOT, IoErrorKind::FilesystemQuotaExceeded},
#endif
    KindCase{EMFILE, IoErrorKind::Uncategorized},
    KindCase{EIO, IoErrorKind::Uncategorized},
};

// The table may hold one number twice, as EAGAIN and EWOULDBLOCK are on Linux, provided both rows
// name the same kind. EMFILE and EIO pin down that a code without a kind of its own becomes
// Uncategorized.
TEST(IoError, ErrnoValuesHaveTheirKinds) {
  for (const auto& [code, kind] : kErrnoKinds) {
    // EXPECT lets the loop run on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE("errno " + std::to_string(code));
    EXPECT_EQ(IoError::from_errno(code).kind, kind);
    EXPECT_EQ(IoError::from_error_code(std::error_code(code, std::generic_category())).kind, kind);
  }
}

#ifdef _WIN32

// Several codes may share a kind, as ERROR_BROKEN_PIPE and ERROR_NO_DATA do. The
// ERROR_INVALID_DATA row also guards against mixing up the number spaces: read as an errno, its 13
// would give PermissionDenied instead of Uncategorized.
constexpr std::array kWindowsKinds{
    KindCase{ERROR_FILE_NOT_FOUND, IoErrorKind::NotFound},
    KindCase{ERROR_PATH_NOT_FOUND, IoErrorKind::NotFound},
    KindCase{ERROR_ACCESS_DENIED, IoErrorKind::PermissionDenied},
    KindCase{ERROR_PRIVILEGE_NOT_HELD, IoErrorKind::PermissionDenied},
    KindCase{ERROR_ALREADY_EXISTS, IoErrorKind::AlreadyExists},
    KindCase{ERROR_FILE_EXISTS, IoErrorKind::AlreadyExists},
    KindCase{ERROR_INVALID_PARAMETER, IoErrorKind::InvalidInput},
    KindCase{ERROR_INVALID_NAME, IoErrorKind::InvalidFilename},
    KindCase{ERROR_FILENAME_EXCED_RANGE, IoErrorKind::InvalidFilename},
    KindCase{ERROR_DIRECTORY, IoErrorKind::NotADirectory},
    KindCase{ERROR_DIR_NOT_EMPTY, IoErrorKind::DirectoryNotEmpty},
    KindCase{ERROR_CANT_RESOLVE_FILENAME, IoErrorKind::FilesystemLoop},
    KindCase{ERROR_DISK_FULL, IoErrorKind::StorageFull},
    KindCase{1295, IoErrorKind::FilesystemQuotaExceeded},  // ERROR_DISK_QUOTA_EXCEEDED
    KindCase{ERROR_WRITE_PROTECT, IoErrorKind::ReadOnlyFilesystem},
    KindCase{ERROR_NOT_SAME_DEVICE, IoErrorKind::CrossesDevices},
    KindCase{ERROR_TOO_MANY_LINKS, IoErrorKind::TooManyLinks},
    KindCase{ERROR_FILE_TOO_LARGE, IoErrorKind::FileTooLarge},
    KindCase{ERROR_SEEK_ON_DEVICE, IoErrorKind::NotSeekable},
    KindCase{ERROR_POSSIBLE_DEADLOCK, IoErrorKind::Deadlock},
    KindCase{ERROR_SHARING_VIOLATION, IoErrorKind::ResourceBusy},
    KindCase{ERROR_BUSY, IoErrorKind::ResourceBusy},
    KindCase{ERROR_NOT_ENOUGH_MEMORY, IoErrorKind::OutOfMemory},
    KindCase{ERROR_BROKEN_PIPE, IoErrorKind::BrokenPipe},
    KindCase{ERROR_NO_DATA, IoErrorKind::BrokenPipe},
    KindCase{ERROR_CALL_NOT_IMPLEMENTED, IoErrorKind::Unsupported},
    KindCase{ERROR_NOT_SUPPORTED, IoErrorKind::Unsupported},
    KindCase{ERROR_TIMEOUT, IoErrorKind::TimedOut},
    KindCase{WAIT_TIMEOUT, IoErrorKind::TimedOut},
    KindCase{WSAETIMEDOUT, IoErrorKind::TimedOut},
    KindCase{WSAEINTR, IoErrorKind::Interrupted},
    KindCase{WSAEWOULDBLOCK, IoErrorKind::WouldBlock},
    KindCase{WSAECONNREFUSED, IoErrorKind::ConnectionRefused},
    KindCase{WSAECONNRESET, IoErrorKind::ConnectionReset},
    KindCase{WSAEHOSTUNREACH, IoErrorKind::HostUnreachable},
    KindCase{ERROR_INVALID_DATA, IoErrorKind::Uncategorized},
    KindCase{ERROR_TOO_MANY_OPEN_FILES, IoErrorKind::Uncategorized},
};

TEST(IoError, WindowsCodesHaveTheirKinds) {
  for (const auto& [code, kind] : kWindowsKinds) {
    SCOPED_TRACE("Windows code " + std::to_string(code));
    EXPECT_EQ(IoError::from_os_code(code).kind, kind);
    // In the system category the value is taken as a Win32 code as it stands, whereas the generic
    // category used for kErrnoKinds marks it as an errno.
    EXPECT_EQ(IoError::from_error_code(std::error_code(code, std::system_category())).kind, kind);
  }
}

// MinGW's std::filesystem reports the C runtime's errno in the generic category; the errno
// numbers mean other things as Win32 codes (13 is EACCES but ERROR_INVALID_DATA).
TEST(IoError, ErrnoValuesBecomeTheWin32CodesOfTheSameMeaning) {
  // The kind alone would not show which code was chosen: ERROR_BUSY and ERROR_SHARING_VIOLATION
  // both give ResourceBusy. Hence this table compares the codes themselves.
  struct CodeCase {
    int errno_value;
    DWORD win32;
  };
  constexpr std::array kCodes{CodeCase{EACCES, ERROR_ACCESS_DENIED},
                              CodeCase{ENOENT, ERROR_FILE_NOT_FOUND},
                              CodeCase{EEXIST, ERROR_ALREADY_EXISTS},
                              CodeCase{ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
                              CodeCase{ENOSPC, ERROR_DISK_FULL},
                              CodeCase{EINVAL, ERROR_INVALID_PARAMETER},
                              CodeCase{EXDEV, ERROR_NOT_SAME_DEVICE},
                              CodeCase{EBUSY, ERROR_BUSY},
                              CodeCase{ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
                              CodeCase{ENOTDIR, ERROR_DIRECTORY},
                              CodeCase{EPIPE, ERROR_BROKEN_PIPE},
                              CodeCase{ENOMEM, ERROR_NOT_ENOUGH_MEMORY}};
  for (const auto& [errno_value, win32] : kCodes) {
    SCOPED_TRACE("errno " + std::to_string(errno_value));
    const IoError error =
        IoError::from_error_code(std::error_code(errno_value, std::generic_category()));
    ASSERT_TRUE(error.os_code.has_value());
    // DWORD is unsigned and the stored code is compared as a signed 32-bit value, hence the cast.
    EXPECT_EQ(*error.os_code, static_cast<std::int32_t>(win32));
    // Building the error again from its stored code must give an equal one. EACCES, for example,
    // becomes 5, and from_os_code(5) has to yield the same kind and message.
    EXPECT_EQ(error, IoError::from_os_code(*error.os_code));
  }
}

TEST(IoError, ErrnoValueWithoutAWin32CodeIsNamedInTheMessage) {
  const IoError error = IoError::from_errno(EISDIR);
  // The code stays empty because an errno stored there would be read as a Win32 code. The kind
  // still comes from the errno, and the number is kept at the end of the message.
  EXPECT_EQ(error.os_code, std::nullopt);
  EXPECT_EQ(error.kind, IoErrorKind::IsADirectory);
  EXPECT_TRUE(error.message.ends_with(" (errno " + std::to_string(EISDIR) + ")")) << error;
}

#endif

// --- errors of real filesystem operations ------------------------------------------------

struct FilesystemCase {
  const char* name;
  // Returns the failed operation's error.
  std::error_code (*fail)(const fs::path& dir);
  IoErrorKind kind;
};

#ifdef _WIN32
// The kind expected when a directory is created beneath a regular file; the systems report this
// differently, so it is chosen per platform.
constexpr IoErrorKind kBelowAPlainFile = IoErrorKind::NotFound;  // ERROR_PATH_NOT_FOUND
// MinGW's remove tries DeleteFileW when RemoveDirectoryW fails, and reports the former's
// ERROR_ACCESS_DENIED.
constexpr IoErrorKind kNotEmpty = IoErrorKind::PermissionDenied;
#else
constexpr IoErrorKind kBelowAPlainFile = IoErrorKind::NotADirectory;  // ENOTDIR
constexpr IoErrorKind kNotEmpty = IoErrorKind::DirectoryNotEmpty;
#endif

// The error code of each operation, whatever category the standard library chose, gives the
// operation's kind, and a code whose message is the platform's own for that code.
TEST(IoError, FailedFilesystemOperationsGiveTheirKindAndCode) {
  // The lambdas capture nothing, which lets them convert to the plain function pointer in
  // FilesystemCase. The operations under test use the overloads that fill an error_code, so their
  // failure is returned instead of thrown.
  const std::array cases{
      FilesystemCase{"size_of_a_missing_file",
                     [](const fs::path& dir) {
                       std::error_code ec;
                       static_cast<void>(fs::file_size(dir / "missing", ec));
                       return ec;
                     },
                     IoErrorKind::NotFound},
#ifndef _WIN32  // MinGW's rename turns every failure but ERROR_ACCESS_DENIED into EIO
      FilesystemCase{"rename_of_a_missing_file",
                     [](const fs::path& dir) {
                       std::error_code ec;
                       fs::rename(dir / "missing", dir / "other", ec);
                       return ec;
                     },
                     IoErrorKind::NotFound},
#endif
      FilesystemCase{"remove_of_a_directory_with_an_entry",
                     [](const fs::path& dir) {
                       // The setup uses the throwing overload, so a failure here ends the test
                       // with an exception and cannot pass for the error of the removal.
                       fs::create_directories(dir / "full" / "entry");
                       std::error_code ec;
                       // remove refuses a directory that has entries; remove_all would delete it
                       // and leave no error to examine.
                       fs::remove(dir / "full", ec);
                       return ec;
                     },
                     kNotEmpty},
      FilesystemCase{"directory_below_a_plain_file",
                     [](const fs::path& dir) {
                       // The parent has to exist as a regular file. Were it absent, POSIX would
                       // report ENOENT, which is the NotFound case already covered above.
                       test::overwrite_file(dir / "plain", "x");
                       std::error_code ec;
                       fs::create_directory(dir / "plain" / "sub", ec);
                       return ec;
                     },
                     kBelowAPlainFile},
  };
  for (const FilesystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that "full" or "plain" from one cannot affect another.
    const test::TempDir temp;
    const std::error_code ec = c.fail(temp.path());
    // An error_code of zero converts to false. Stopping here keeps a successful operation from
    // being turned into an IoError and judged by its kind.
    ASSERT_TRUE(ec) << "the operation did not fail";
    const IoError error = IoError::from_error_code(ec);
    EXPECT_EQ(error.kind, c.kind) << error << " from " << ec.category().name() << " " << ec.value();
    // Must hold before the dereference below. On Windows it also means that the failures chosen
    // here need an errno with a Win32 counterpart, which EISDIR, for one, lacks.
    ASSERT_TRUE(error.os_code.has_value()) << error;
    EXPECT_EQ(error, IoError::from_os_code(*error.os_code));
  }
}

}  // namespace
}  // namespace ozk
