#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runner/process.hpp"

namespace ozk::detail {
namespace {

struct CommandLineCase {
  const char* name;
  std::string arg;
  std::string quoted;  // as it must appear on the command line
  friend void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }
};

class WindowsCommandLine : public testing::TestWithParam<CommandLineCase> {};

// The expectations follow the C runtime's documented splitting rules: 2n backslashes before
// a quote give n and end or begin quoting, 2n+1 give n and a literal quote, backslashes
// elsewhere are literal.
TEST_P(WindowsCommandLine, QuotesSoThatTheChildSplitsBackTheSameArgument) {
  EXPECT_EQ(windows_command_line("git", {GetParam().arg}), "git " + GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsCommandLine,
    testing::Values(
        CommandLineCase{"plain", "status", "status"}, CommandLineCase{"empty", "", R"("")"},
        CommandLineCase{"blank", "a b", R"("a b")"},
        CommandLineCase{"tab_and_line_end", "a\tb\nc", "\"a\tb\nc\""},
        CommandLineCase{"quote", R"(a"b)", R"("a\"b")"},
        CommandLineCase{"backslashes_alone_stay", R"(a\\b\)", R"(a\\b\)"},
        CommandLineCase{"backslash_before_quote", R"(a\"b)", R"("a\\\"b")"},
        CommandLineCase{"trailing_backslash_in_quotes", R"(C:\my dir\)", R"("C:\my dir\\")"},
        CommandLineCase{"unc_path_with_blank", R"(\\server\share dir)", R"("\\server\share dir")"},
        CommandLineCase{"only_quotes", R"("")", R"("\"\"")"},
        CommandLineCase{"shell_characters_untouched", "%PATH%&|<>^", "%PATH%&|<>^"},
        CommandLineCase{"non_ascii", "caf\xC3\xA9", "caf\xC3\xA9"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(WindowsCommandLine, SeparatesArgumentsAndQuotesAProgramWithBlanks) {
  EXPECT_EQ(windows_command_line("git", {}), "git");
  EXPECT_EQ(windows_command_line("git", {"-C", "x y", "fetch"}), R"(git -C "x y" fetch)");
  EXPECT_EQ(windows_command_line(R"(C:\Program Files\Git\cmd\git.exe)", {"--version"}),
            R"("C:\Program Files\Git\cmd\git.exe" --version)");
}

}  // namespace
}  // namespace ozk::detail
