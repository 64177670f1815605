// Windows: the argument that carries a path to git is exactly the path, or there is none.
// (On POSIX it is the path's bytes; pull_branch_test shows them reaching git.)

#include "common/runner/path_argument.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "common/text.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;

// The runner turns the argument into UTF-16 with utf8_to_utf16.
std::wstring as_git_receives(const std::string& argument) {
  const std::u16string wide = utf8_to_utf16(argument);
  return {wide.begin(), wide.end()};
}

TEST(PathArgument, WellFormedUtf16ArrivesUnchanged) {
  const std::array<std::wstring, 3> names = {L"C:\\notes\\caf\u00E9", L"C:\\\U0001F4D3 notes",
                                             L"\uFFFD"};
  for (const std::wstring& name : names) {
    const auto argument = detail::path_argument(fs::path(name));
    ASSERT_TRUE(argument.has_value());
    EXPECT_EQ(as_git_receives(*argument), name);
  }
}

TEST(PathArgument, LoneSurrogateHasNoArgument) {
  for (const wchar_t surrogate : {wchar_t{0xD800}, wchar_t{0xDC00}}) {
    const std::wstring name = std::wstring(L"C:\\caf") + surrogate;
    EXPECT_EQ(detail::path_argument(fs::path(name)), std::nullopt);
  }
}
}  // namespace
}  // namespace ozk
