#pragma once

// What ozk-sync tells people after a pull or a recovery: what happened to their files,
// where they are now, and the commands that take them on from there. Built from the
// engine's reports alone; nothing here runs git or writes to the console.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/texts.hpp"
#include "common/pull_report.hpp"
#include "common/sync.hpp"

namespace ozk::cli {

// Lines for standard output (what was done) and standard error (what failed, and what to
// do about it), each without its line end.
struct Messages {
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// The text as one word of the platform's shell, for commands that people copy: unchanged
// when it holds nothing the shell treats specially, else quoted. POSIX: any bytes, in
// single quotes, or as $'...' with escapes when they hold a control character or a byte
// that is not UTF-8, so that the shell reads the word back to the same bytes. Windows: in
// double quotes, which cmd and PowerShell both take. shell_word_posix.cpp,
// shell_word_windows.cpp.
std::string shell_word(std::string_view text);
// A path as such a word: its bytes on POSIX, its text on Windows.
std::string shell_path(const std::filesystem::path& path);

// A warning that the pull is about to rebase something other than the pulled branch: a
// detached HEAD, or another branch checked out. nullopt when the branch is the pulled one
// or when the working copy's state cannot be told.
std::optional<std::string> checkout_warning(std::string_view branch,
                                            const std::filesystem::path& repo,
                                            const WorkingCopyState& state);

// Everything worth saying after a pull, in the order people need it.
Messages pull_messages(std::string_view branch, const std::filesystem::path& repo,
                       const PullReport& report, const Clock& clock);

// One line for each git command the pull ran: "git -C DIR fetch ...: ok (12 ms)".
std::vector<std::string> command_lines(const PullReport& report);

// What `ozk-sync recover` found and did.
Messages recover_messages(const std::filesystem::path& repo, const WorkingCopyState& before,
                          const RecoveryReport& report);

}  // namespace ozk::cli
