#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace ozk {
namespace {

TEST(IoError, OsErrorDisplayAndDebugForms) {
  const IoError error = IoError::from_errno(ENOENT);
  EXPECT_EQ(error.kind, "NotFound");
  EXPECT_EQ(display_text(error), error.message + " (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(debug_string(error), "Os { code: " + std::to_string(ENOENT) +
                                     ", kind: NotFound, message: \"" + error.message + "\" }");
  std::ostringstream out;
  out << error;
  EXPECT_EQ(out.str(), debug_string(error));
}

TEST(IoError, DisplayDropsTrailingWhiteSpaceOfTheMessage) {
  const IoError error{5, "Uncategorized", "Access is denied.\r\n"};
  EXPECT_EQ(display_text(error), "Access is denied. (os error 5)");
}

TEST(IoError, ErrorWithoutOsCodeShowsItsDescription) {
  const IoError error = IoError::other("InvalidData", "stream did not contain \"valid\" UTF-8");
  EXPECT_EQ(display_text(error), "stream did not contain \"valid\" UTF-8");
  EXPECT_EQ(debug_string(error),
            R"(Custom { kind: InvalidData, error: "stream did not contain \"valid\" UTF-8" })");
}

TEST(IoError, FromErrorCodeKeepsTheCategory) {
  const IoError generic = IoError::from_error_code(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(generic.os_code, EACCES);
  EXPECT_EQ(generic.kind, "PermissionDenied");
}

}  // namespace
}  // namespace ozk
