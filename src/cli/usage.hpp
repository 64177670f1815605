#pragma once

// The program's command line as people read it: what it says about arguments it cannot use,
// the values of its options, and the text of its help. Nothing here writes to the console.

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ozk::cli {

// "pull, status, recover and reset": the words joined by commas, the last one by `joiner`.
std::string word_list(std::span<const std::string_view> words, std::string_view joiner);

// The values of reset --state, in the order that help lists them.
inline constexpr std::array<std::string_view, 5> sync_state_names = {
    "enabled", "declined", "remind-later", "unset", "failing"};

// "enabled, declined, remind-later, unset or failing".
std::string sync_state_list();

// Why `text` is no value of reset --state: "expected a sync state (enabled, ... or failing),
// not 'Enabled'".
std::string sync_state_problem(std::string_view text);

// The program's commands, in the order that help lists them.
using CommandNames = std::span<const std::string_view>;

// The command closest to a mistyped word (a letter wrong, missing, extra or swapped; two of
// them in a longer word), or nothing when none is that close.
std::optional<std::string_view> nearest_command(std::string_view word, CommandNames commands);

// The arguments that no command and no option took, in the order given.
struct Leftovers {
  std::string_view command;  // the command they came after; empty before any command
  std::vector<std::string> arguments;
  bool branch_missing = false;  // the command takes a branch, and none came
};

// "unknown command 'pul'; did you mean 'pull'?", "unknown option '--frob' for pull",
// "unexpected arguments for pull: one two" and the like; an unknown option where a branch
// is expected adds a second line on how "--" works. No final line break.
std::string leftovers_message(const Leftovers& leftovers, CommandNames commands);

// The value of --timeout: a positive number of seconds, at most `max_time_limit`.
inline constexpr std::chrono::seconds max_time_limit{86400};
std::expected<std::chrono::nanoseconds, std::string> parse_time_limit(std::string_view text);

// "30 s", "1.5 s": a duration to the millisecond, rounded down.
std::string seconds_text(std::chrono::nanoseconds limit);

// The text broken into lines of at most `width` columns at spaces (a longer word stands on
// a line of its own), joined by line feeds. Line feeds in the text are kept.
std::string wrap_text(std::string_view text, std::size_t width);

// Where the home directory is when OZK_HOME is not set, as help describes it for this
// platform. home_text_posix.cpp or home_text_windows.cpp.
std::string default_home_description();

// What `ozk-sync --help` shows after the commands: exit statuses, the home directory, the
// settings file, and what becomes of local changes.
std::string program_help_footer();

// What `ozk-sync sync --help` shows after the options: what becomes of local changes and of
// files that both sides changed.
std::string sync_help_footer();

// What `ozk-sync pull --help` shows after the options.
std::string pull_help_footer();

}  // namespace ozk::cli
