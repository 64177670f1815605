/*
 * Turns words of the command line into values or into messages about them, and builds the help
 * footers. leftovers_message takes the arguments nobody claimed and hands them to one of three
 * message builders; the one for an unknown command asks nearest_command for a suggestion, which
 * tries prefixes first and edit_distance second. parse_time_limit puts the lower bound and the
 * wording of the error around decimal_seconds, which does the digit work. The program's help
 * footer passes one platform-dependent paragraph through wrap_text and then indent_lines; the
 * other footers are fixed text. No state is kept between calls, so they can come in any order.
 */
#include "cli/usage.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "cli/quoting.hpp"

namespace ozk::cli {

namespace {

using std::chrono::nanoseconds;

// Edits that turn one word into the other: a letter changed, added, removed, or two
// neighbours swapped (the optimal string alignment distance).
std::size_t edit_distance(std::string_view from, std::string_view to) {
  // Cell (i, j) holds the cost of turning the first i letters of `from` into the first j letters
  // of `to`. The extra row and column stand for the empty prefix, so empty words need no special
  // case.
  const std::size_t columns = to.size() + 1;
  std::vector<std::size_t> table((from.size() + 1) * columns);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
    return table[(i * columns) + j];
  };
  // From nothing to j letters takes j additions; the first column gets the matching count of
  // removals, i, as each row begins.
  std::iota(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(columns), 0);
  for (std::size_t i = 1; i <= from.size(); ++i) {
    at(i, 0) = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t change = from[i - 1] == to[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
      // A swap costs one edit on top of the cell two rows and two columns back: "stauts" to
      // "status" is 1, where changing both letters would be 2. The tests on i and j must come
      // first, since the indexes i - 2 and j - 2 would wrap around below zero.
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(from.size(), to.size());
}

// A lone "-" is an ordinary argument here, while "--" counts as an option.
bool looks_like_option(std::string_view argument) {
  return argument.size() > 1 && argument.front() == '-';
}

std::string unknown_command_message(std::string_view word, CommandNames commands) {
  const std::string message = "unknown command " + quoted_word(word);
  if (const auto nearest = nearest_command(word, commands)) {
    return message + "; did you mean " + quoted_word(*nearest) + "?";
  }
  return message + " (the commands are " + word_list(commands, "and") + ")";
}

std::string unknown_option_message(std::string_view option, const Leftovers& leftovers) {
  std::string message = "unknown option " + quoted_word(option);
  // Without a command the message ends here, so branch_missing matters only once a command is
  // known.
  if (leftovers.command.empty()) {
    return message;
  }
  message += " for " + std::string(leftovers.command);
  if (leftovers.branch_missing) {
    // Whoever typed it may have meant a branch name.
    message += "\nBranch names cannot start with '-'. Arguments after '--' are never options.";
  }
  return message;
}

std::string unexpected_arguments_message(const Leftovers& leftovers) {
  std::string message =
      leftovers.arguments.size() == 1 ? "unexpected argument" : "unexpected arguments";
  if (!leftovers.command.empty()) {
    message += " for " + std::string(leftovers.command);
  }
  message += ":";
  for (const std::string& argument : leftovers.arguments) {
    message += " " + quote_name(argument);
  }
  return message;
}

// Digits with an optional fraction ("30", "0.5"), as nanoseconds; nothing for other text or
// more than `max_time_limit`.
std::optional<nanoseconds> decimal_seconds(std::string_view text) {
  // Either side of the point may be empty, but not both: "5." and ".5" pass, "." and "" do not.
  // Signs, spaces and a second point fail the digit test, as "1.2.3" leaves "2.3" for the
  // fraction.
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  const auto is_digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((whole.empty() && fraction.empty()) || !is_digits(whole) || !is_digits(fraction)) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  for (const char digit : whole) {
    seconds = (seconds * 10) + (digit - '0');
    // Checked after every digit, so that a long run of digits cannot overflow: `seconds` is at
    // most 86400 before each multiplication.
    if (seconds > max_time_limit.count()) {
      return std::nullopt;
    }
  }
  std::int64_t nanos = 0;
  // The first digit after the point is worth 100,000,000 ns, so "0.5" gives 500,000,000. After
  // nine digits the scale has reached 0, and further ones add nothing.
  std::int64_t scale = 100'000'000;
  for (const char digit : fraction) {  // digits past the nanoseconds count for nothing
    nanos += (digit - '0') * scale;
    scale /= 10;
  }
  const nanoseconds limit = std::chrono::seconds{seconds} + nanoseconds{nanos};
  // The whole part alone may equal the maximum, so the sum is compared again: "86400.0" passes,
  // "86400.5" does not.
  return limit <= max_time_limit ? std::optional(limit) : std::nullopt;
}

// Each line of the text (which ends in a line feed) after `indent` spaces.
std::string indent_lines(std::string_view text, std::size_t indent) {
  std::string indented;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a line feed ends at the end of the text and still gets one in the
    // result. The help footer needs this, because wrap_text adds no final line feed.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    indented += std::string(indent, ' ') + std::string(text.substr(start, end - start)) + '\n';
    start = end + 1;
  }
  return indented;
}

}  // namespace

// Two words get only the joiner, "a and b", without a comma; one word stands alone and no words
// give an empty string.
std::string word_list(std::span<const std::string_view> words, std::string_view joiner) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) {
      list += i + 1 == words.size() ? " " + std::string(joiner) + " " : std::string(", ");
    }
    list += words[i];
  }
  return list;
}

std::string sync_state_list() {
  return word_list(sync_state_names, "or");
}

std::string sync_state_problem(std::string_view text) {
  return "expected a sync state (" + sync_state_list() + "), not " + quoted_word(text);
}

std::optional<std::string_view> nearest_command(std::string_view word, CommandNames commands) {
  // Every command starts with the empty string, so without this test the first one would be
  // suggested.
  if (word.empty()) {
    return std::nullopt;
  }
  // A prefix wins over any edit distance, so "st" finds "status" although four letters are
  // missing. If several commands share the prefix, the earliest in the list is taken.
  for (const std::string_view command : commands) {
    if (command.starts_with(word)) {
      return command;
    }
  }
  const std::size_t allowed = word.size() >= 5 ? 2 : 1;
  std::optional<std::string_view> nearest;
  // Starting one above the allowance lets the single comparison below both enforce the limit and
  // keep the earlier command on a tie.
  std::size_t nearest_distance = allowed + 1;
  for (const std::string_view command : commands) {
    const std::size_t distance = edit_distance(word, command);
    if (distance < nearest_distance) {
      nearest = command;
      nearest_distance = distance;
    }
  }
  return nearest;
}

// The order of the tests decides what is reported. A plain first word before any command is taken
// for a mistyped command, whatever follows it. Otherwise the first option anywhere in the list is
// named alone: "one --frob" reports only '--frob'. Plain arguments are listed together only when
// no option is among them.
std::string leftovers_message(const Leftovers& leftovers, CommandNames commands) {
  if (leftovers.arguments.empty()) {
    return {};
  }
  const std::string& first = leftovers.arguments.front();
  if (leftovers.command.empty() && !looks_like_option(first) && first != "-") {
    return unknown_command_message(first, commands);
  }
  const auto option = std::ranges::find_if(leftovers.arguments, looks_like_option);
  if (option != leftovers.arguments.end()) {
    return unknown_option_message(*option, leftovers);
  }
  return unexpected_arguments_message(leftovers);
}

std::expected<std::chrono::nanoseconds, std::string> parse_time_limit(std::string_view text) {
  const std::optional<nanoseconds> limit = decimal_seconds(text);
  // Zero is refused after the conversion, so a value too small for a nanosecond, such as
  // "0.0000000001", is refused too.
  if (!limit || *limit <= nanoseconds::zero()) {
    return std::unexpected("expected a number of seconds greater than 0 and at most " +
                           std::to_string(max_time_limit.count()) + ", not " + quoted_word(text));
  }
  return *limit;
}

std::string seconds_text(std::chrono::nanoseconds limit) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string text = std::to_string(millis / 1000);
  if (const auto rest = millis % 1000; rest != 0) {
    std::string digits = std::to_string(rest);
    // The remainder is padded to three digits before its trailing zeros go: 1050 ms leaves 50,
    // which becomes "050" and then "05", giving "1.05 s". The loop stops in time because a
    // non-zero remainder has a non-zero digit.
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') {
      digits.pop_back();
    }
    text += "." + digits;
  }
  return text + " s";
}

std::string wrap_text(std::string_view text, std::size_t width) {
  std::string wrapped;
  std::size_t line_length = 0;
  std::size_t start = 0;
  // The bound includes text.size() so that the empty word after a final separator is handled too;
  // `start` then moves past the end and the loop finishes.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
    const std::string_view word = text.substr(start, end - start);
    // The 1 is the space before the word. At width 7, "ab cde fg" joins "cde" (2 + 1 + 3 = 6) but
    // breaks before "fg" (6 + 1 + 2 = 9). An empty line never breaks, so an overlong word causes
    // no blank line before it. Widths are counted in bytes.
    if (line_length != 0 && line_length + 1 + word.size() > width) {
      wrapped += '\n';
      line_length = 0;
    } else if (line_length != 0) {
      wrapped += ' ';
      ++line_length;
    }
    wrapped += word;
    line_length += word.size();
    // Resetting the length makes the next word start its line without a space, and lets
    // consecutive line feeds survive as blank lines.
    if (end < text.size() && text[end] == '\n') {
      wrapped += '\n';
      line_length = 0;
    }
    start = end + 1;
  }
  return wrapped;
}

// The home directory's description is wrapped at 80 - 12 = 68 columns because the indent of 12 is
// added afterwards; the two numbers must change together.
std::string program_help_footer() {
  // help2man turns "Environment:" and "Files:" into sections of the manual page and the
  // other headings into subsections.
  return "Run 'ozk-sync COMMAND --help' for the options of a command.\n"
         "\n"
         "Local changes:\n"
         "  sync commits uncommitted changes and new files that are not ignored, merges\n"
         "  origin's commits in and pushes the result. Lines added on both sides are\n"
         "  all kept; a file where both sides changed the same lines keeps both\n"
         "  versions between conflict markers, and sync names it until it is settled.\n"
         "  Before it rebases, pull puts uncommitted changes and untracked files in the\n"
         "  stash and does not apply them again; it prints the entry and the command\n"
         "  that brings them back ('git -C DIR stash apply COMMIT'). The work in a\n"
         "  rebase left stopped is saved as the stash entry 'ozk: work left in a\n"
         "  stopped rebase' before the rebase is aborted.\n"
         "\n"
         "Exit status:\n"
         "  0  done: a sync or pull that succeeded, a scheduled one that was not due,\n"
         "     status, a recover that left no rebase in progress, reset\n"
         "  1  the sync or pull failed (the step is named; for a pull also a stopped\n"
         "     rebase or git am in the way), recover could not clear the rebase, reset\n"
         "     could not update settings.json, or an unexpected error\n"
         "  2  usage error, or the home directory can be neither determined nor created\n"
         "  129, 130, 143  ended by SIGHUP, SIGINT (Ctrl-C), SIGTERM; git is stopped\n"
         "\n"
         "Environment:\n"
         "  OZK_HOME  the home directory. Without it:\n" +
         indent_lines(wrap_text(default_home_description(), 80 - 12), 12) +
         "\n"
         "Files:\n"
         "  settings.json  in the home directory: the sync record (state, failures,\n"
         "                 next retry) as its member \"sync\"\n";
}

// The lines are broken by hand and do not pass through wrap_text, so an edit has to keep them
// short itself. The exit statuses named must agree with ExitStatus in cli/texts.hpp.
std::string sync_help_footer() {
  return "Local changes (edits, deletions, new files that are not ignored) are\n"
         "committed as one commit; editor and system files (vim's .*.sw?, Emacs's #*#\n"
         "and .#*, *~ backups, .DS_Store, Thumbs.db, ...) are not, unless tracked.\n"
         "Then origin's commits are merged in and the result is pushed. Lines that\n"
         "both sides added are all kept, the ones they added alike once. A file where\n"
         "both sides changed the same lines keeps both versions between conflict\n"
         "markers that name each machine and the time of its sync, such as\n"
         "'<<<<<<< laptop-a 2026-03-02T14:03:05Z', and is committed so. Every sync\n"
         "names the files that hold such markers (once a day for the ones it named\n"
         "already), and status lists them: edit each and sync again. Of a binary file\n"
         "that both sides changed, the other machine's version is put beside it as\n"
         "NAME.from-HOST.EXT. BRANCH must be checked out. A failed fetch, merge or\n"
         "push is recorded with the time of the next attempt, which --if-due waits\n"
         "for. Exit status: 0 done or not due, 1 the sync failed, 2 usage error.\n";
}

std::string pull_help_footer() {
  return "Local changes are stashed and not applied again ('git stash list',\n"
         "'git stash apply'). Where the rebase kept local lines over lines that origin\n"
         "changed too, each such file is named with the command that shows origin's\n"
         "lines. A failed rebase is recorded with the time of the next attempt, which\n"
         "--if-due waits for. BRANCH must be checked out, unless --onto-current asks\n"
         "to rebase another branch or a detached HEAD onto it. Exit status: 0 done or\n"
         "not due, 1 the pull failed or refused what is checked out, 2 usage error.\n";
}

}  // namespace ozk::cli
