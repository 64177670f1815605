/*
 * Turns sync settings, working copy records, git errors and times into the lines and the JSON that
 * ozk-sync shows. The functions only build strings and leave the printing to their callers. Text
 * from git or from stored records goes through small helpers that pick the telling line, escape or
 * quote it and word the missing values. Times pass through a Clock whose "now" is fixed once, so
 * the times told with one Clock are relative to the same instant. The two text statuses collect
 * label and value rows and lay them out in one place, while the JSON status is built apart from
 * them and marks what is unknown as null.
 */
#include "cli/texts.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/usage.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"

namespace ozk::cli {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// What a terminal shows of one line: text after a carriage return overwrites what came
// before it, as git's progress messages ("Rebasing (1/1)\r") expect.
std::string_view shown_part(std::string_view line) {
  // Keeps the last segment that is not blank, not simply the last one: "Rebasing (1/1)\r" ends in
  // an empty segment and still gives "Rebasing (1/1)", while "a\rb" gives "b". A line that ends in
  // \r\n keeps its text for the same reason.
  std::string_view shown;
  for (;;) {
    const auto end = line.find('\r');
    const std::string_view part = trim_white_space(line.substr(0, end));
    if (!part.empty()) {
      shown = part;
    }
    if (end == std::string_view::npos) {
      return shown;
    }
    line.remove_prefix(end + 1);
  }
}

// The text is a view into the string that was searched, so it must not outlive that string.
struct FirstLine {
  std::string_view text;  // empty when every line is blank
  bool more = false;      // whether a line that is not blank follows
};

// Reads on past the first line with text only to learn whether another one follows: "a\n\n" gives
// "a" with more unset, "a\n\nb" gives "a" with more set.
FirstLine first_line(std::string_view text) {
  FirstLine first;
  for (;;) {
    const auto end = text.find('\n');
    const std::string_view line = shown_part(text.substr(0, end));
    // This test has to come before the assignment below; after it, the first line found would
    // count as its own follower.
    if (!line.empty() && !first.text.empty()) {
      first.more = true;
      return first;
    }
    if (!line.empty()) {
      first.text = line;
    }
    if (end == std::string_view::npos) {
      return first;
    }
    text.remove_prefix(end + 1);
  }
}

// A stored failure reason for people, on one line: what the stored word means, or the first
// line of git's message (or the I/O error) without the stored kind before it, marked when
// more lines follow.
std::string reason_display_text(std::string_view reason) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> words = {{
      {"remote-404", "the remote repository was not found"},
      {"spawn-failed", "git could not be started"},
      {"timeout", "git did not finish within the time limit"},
  }};
  // Only a reason that equals the stored word as a whole is translated; a longer one that merely
  // contains it goes on to the message handling below.
  for (const auto& [word, meaning] : words) {
    if (reason == word) {
      return std::string(meaning);
    }
  }
  std::string_view message = reason;
  for (const std::string_view kind : {"nonzero: ", "io: "}) {
    if (message.starts_with(kind)) {
      message.remove_prefix(kind.size());
    }
  }
  const FirstLine first = first_line(message);
  // With no text left, a "nonzero: " reason still says that git ran and failed. Other reasons are
  // shown whole, prefix included, so that the kind is not lost.
  if (first.text.empty()) {
    return reason.starts_with("nonzero: ") ? "git exited unsuccessfully" : printable_text(reason);
  }
  return printable_text(first.text) + (first.more ? " ..." : "");
}

// The unit is added as it is, without a plural, so it has to be a form that fits every count, such
// as "s" or "min".
std::string count_of(long long count, std::string_view unit) {
  return std::to_string(count) + " " + std::string(unit);
}

// "30 s", "4 min", "2 h 5 min", "1 d 3 h": the largest unit and the next one down.
std::string duration_text(seconds wait) {
  // Expects a wait that is not negative; a negative one would land here and print as seconds.
  // Parts are rounded down and at most two units are kept: 119 s is "1 min", 7500 s is "2 h 5
  // min", 97200 s is "1 d 3 h".
  if (wait < minutes{1}) {
    return count_of(wait.count(), "s");
  }
  if (wait < hours{1}) {
    return count_of(std::chrono::floor<minutes>(wait).count(), "min");
  }
  if (wait < days{1}) {
    const auto whole = std::chrono::floor<hours>(wait);
    const auto rest = std::chrono::floor<minutes>(wait - whole);
    // A second unit of zero is left out, so 7200 s reads "2 h" and not "2 h 0 min".
    return count_of(whole.count(), "h") +
           (rest.count() != 0 ? " " + count_of(rest.count(), "min") : "");
  }
  const auto whole = std::chrono::floor<days>(wait);
  const auto rest = std::chrono::floor<hours>(wait - whole);
  return count_of(whole.count(), "d") +
         (rest.count() != 0 ? " " + count_of(rest.count(), "h") : "");
}

// The sign is taken first and the split done on the magnitude, because floor rounds negative
// values away from zero: -12600 s would split into -4 h and 30 min, while its magnitude gives 3 h
// and 30 min, hence "-03:30". Seconds within a minute are dropped.
std::string offset_text(seconds offset) {
  const char sign = offset < seconds{0} ? '-' : '+';
  const auto magnitude = std::chrono::abs(offset);
  const auto whole_hours = std::chrono::floor<hours>(magnitude);
  const auto rest = std::chrono::floor<minutes>(magnitude - whole_hours);
  const auto two_digits = [](long long value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
  };
  return sign + two_digits(whole_hours.count()) + ":" + two_digits(rest.count());
}

std::string reason_or_none(const std::optional<std::string>& reason) {
  return reason ? reason_display_text(*reason) : "none";
}

std::string time_or_none(const std::optional<std::string>& timestamp, const Clock& clock) {
  return timestamp ? stored_time_text(*timestamp, clock) : "none";
}

std::string rebase_state_text(const WorkingCopyState& working_copy) {
  if (!working_copy.is_working_copy) {
    return "not a git working copy";
  }
  return working_copy.rebase_in_progress ? "yes" : "no";
}

std::string failing_text(const SyncSettings& settings) {
  return "sync state is \"failing\" (last failure: " +
         reason_or_none(settings.last_failure_reason) + ")";
}

using StatusRows = std::vector<std::pair<std::string_view, std::string>>;

// The labels are views, so a row may only be given a literal or other text that outlives the rows.
// Rows appear in the order listed here.
StatusRows sync_rows(const SyncSettings& settings, const Clock& clock) {
  return {
      {"state", std::string(to_text(settings.state))},
      {"consecutive failures", std::to_string(settings.consecutive_failures)},
      {"last failure", reason_or_none(settings.last_failure_reason)},
      {"last failure at", time_or_none(settings.last_failure_ts, clock)},
      {"next retry", time_or_none(settings.next_retry_after_ts, clock)},
      {"recovered rebases", std::to_string(settings.recovered_aborts)},
  };
}

// "pull main, failed at fetch: <reason>", "sync main, ok".
std::string last_run_text(const WorkingCopyRecord& record) {
  // Fields that the record lacks get a placeholder, so a partly filled record still yields a line.
  // The reason is told only when a failed step is recorded.
  std::string text = quote_name(record.command.value_or("run")) + " " +
                     quote_name(record.branch.value_or("?")) + ", " +
                     quote_name(record.result.value_or("?"));
  if (record.failed_step) {
    text += " at " + quote_name(*record.failed_step) + ": " + reason_or_none(record.failure_reason);
  }
  return text;
}

std::string ahead_behind_text(const WorkingCopyStatus& working_copy) {
  // The two unknowns are worded apart: without a branch there is nothing to compare, and with a
  // branch but no counts the missing origin branch is named.
  if (!working_copy.branch) {
    return "unknown (no branch to compare)";
  }
  const std::string origin = "origin/" + quote_name(*working_copy.branch);
  if (!working_copy.ahead_behind) {
    return "unknown (no " + origin + ")";
  }
  return std::to_string(working_copy.ahead_behind->ahead) + " ahead of, " +
         std::to_string(working_copy.ahead_behind->behind) + " behind " + origin;
}

// "none", "notes.md, ideas/todo.md", or "unknown" when git could not tell.
std::string conflicted_files_text(const std::optional<std::vector<std::string>>& files) {
  if (!files) {
    return "unknown";
  }
  if (files->empty()) {
    return "none";
  }
  std::string text;
  for (const std::string& file : *files) {
    text += (text.empty() ? "" : ", ") + quote_name(file);
  }
  return text;
}

// The working copy's own rows: whose they are, what its last run did and its schedule.
void append_working_copy_rows(const WorkingCopyStatus& working_copy, const Clock& clock,
                              StatusRows& rows) {
  // A working copy without a record is shown through a default one, so the same rows appear either
  // way and those for absent times read "none". Whether there was a last run is judged by its
  // timestamp, not by the command or result.
  const WorkingCopyRecord record = working_copy.record.value_or(WorkingCopyRecord{});
  rows.emplace_back("working copy", quote_path(working_copy.path));
  rows.emplace_back("last run", record.last_run_ts ? last_run_text(record) : "none");
  rows.emplace_back("last run at", time_or_none(record.last_run_ts, clock));
  rows.emplace_back("last success", time_or_none(record.last_success_ts, clock));
  rows.emplace_back("failures in a row", std::to_string(record.consecutive_failures));
  rows.emplace_back("next retry here", time_or_none(record.next_retry_after_ts, clock));
  rows.emplace_back("commits", ahead_behind_text(working_copy));
  rows.emplace_back("files in conflict", conflicted_files_text(working_copy.conflicted_files));
}

// A row without a value heads the rows after it.
std::string rows_text(const StatusRows& rows) {
  // The longest label that has a value, "consecutive failures", takes 21 characters with its
  // colon, so 22 leaves one space before the value. A longer label needs a larger width, since
  // resize also cuts.
  constexpr std::size_t label_width = 22;
  std::string text;
  for (const auto& [label, value] : rows) {
    std::string head = std::string(label) + ":";
    // Headings have no value and skip the resize, which would cut them to 22 characters.
    if (!value.empty()) {
      head.resize(label_width, ' ');
    }
    text += head + value + "\n";
  }
  return text;
}

// The headings of a working copy's status: the sync record is the home's, shared by every
// working copy, so its last failure may be another working copy's.
constexpr std::string_view kHomeHeading = "all working copies (the sync record of the home)";
constexpr std::string_view kWorkingCopyHeading = "this working copy (its own record)";

// Meant for a state that is a working copy; status_json checks that before calling.
nlohmann::ordered_json working_copy_json(const WorkingCopyStatus& working_copy) {
  using Json = nlohmann::ordered_json;
  // Takes a pointer to member so that ahead and behind share one rule: both are numbers, or both
  // are null when there was no comparison.
  const auto count = [&](std::uint64_t AheadBehind::*member) {
    return working_copy.ahead_behind ? Json(*working_copy.ahead_behind.*member) : Json(nullptr);
  };
  Json object = Json::object();
  object["path"] = path_to_text(working_copy.path);
  // The record's JSON text is parsed again so that it nests as an object; assigned directly, it
  // would become one quoted string.
  object["record"] =
      Json::parse(working_copy_record_json(working_copy.record.value_or(WorkingCopyRecord{})));
  // The raw branch name is used here, without the quoting that the text status applies, as JSON
  // does its own escaping.
  object["origin_branch"] =
      working_copy.branch ? Json("origin/" + *working_copy.branch) : Json(nullptr);
  object["ahead"] = count(&AheadBehind::ahead);
  object["behind"] = count(&AheadBehind::behind);
  object["rebase_in_progress"] = working_copy.state.rebase_in_progress;
  // Null means that the files could not be determined, an empty array that none are in conflict,
  // so a reader must not treat the two alike.
  object["conflicted_files"] =
      working_copy.conflicted_files ? Json(*working_copy.conflicted_files) : Json(nullptr);
  return object;
}

std::string unusable_file_warning(const std::filesystem::path& file, std::string_view problem) {
  return "warning: " + quote_path(file) + " " + printable_text(problem);
}

}  // namespace

ExitStatus exit_status_of(const std::expected<void, GitError>& pull_result) {
  return pull_result ? ExitStatus::Success : ExitStatus::SyncFailure;
}

// The offset is kept as a function and asked for each instant, so a time on the other side of a
// daylight saving change is shown with the offset that held then. "Now" is cut to whole seconds.
Clock system_clock() {
  return Clock{std::chrono::floor<seconds>(std::chrono::system_clock::now()), local_utc_offset};
}

std::string local_time_text(UtcTime instant, seconds utc_offset) {
  // The UTC rendering of the shifted instant is the wall-clock time at that offset.
  std::string wall = format_timestamp(instant + utc_offset);
  // Twenty characters is the length of the form YYYY-MM-DDTHH:MM:SSZ. The T at index 10 becomes a
  // space and the Z goes, because the shifted time is no longer UTC and its real offset is
  // appended below. Text of another length is left as it is.
  if (wall.size() == 20) {
    wall[10] = ' ';
    wall.pop_back();
  }
  return wall + " " + offset_text(utc_offset);
}

// The comparisons decide the order of the subtraction, so duration_text gets a positive wait: an
// instant 90 s ahead reads "in 1 min", one 90 s back "1 min ago".
std::string relative_time_text(UtcTime instant, UtcTime now) {
  if (instant == now) {
    return "now";
  }
  if (instant > now) {
    return "in " + duration_text(instant - now);
  }
  return duration_text(now - instant) + " ago";
}

// A timestamp that cannot be parsed is shown as it was stored, made printable, rather than
// dropped, so a damaged record stays visible.
std::string stored_time_text(std::string_view timestamp, const Clock& clock) {
  const std::optional<UtcTime> instant = parse_timestamp(timestamp);
  if (!instant) {
    return printable_text(timestamp);
  }
  return local_time_text(*instant, clock.utc_offset(*instant)) + " (" +
         relative_time_text(*instant, clock.now) + ")";
}

// The system's message is preferred, with the kind of error standing in when there is none. The
// variable is named only if the error carries one.
std::string home_directory_error_text(const HomeDirectoryError& error) {
  const IoError& cause = error.error();
  const std::string reason =
      cause.message.empty() ? std::string(to_text(cause.kind)) : printable_text(cause.message);
  const std::optional<std::string>& variable = error.variable();
  return "cannot use the home directory " + quote_path(error.dir()) +
         (variable ? " (" + *variable + ")" : std::string()) + ": " + reason;
}

std::string display_text(const GitError& error) {
  return std::visit(
      [](const auto& failure) -> std::string {
        using Failure = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<Failure, SpawnFailed>) {
          return "git could not be started";
        } else if constexpr (std::is_same_v<Failure, Timeout>) {
          return "git did not finish within the time limit";
        } else if constexpr (std::is_same_v<Failure, Nonzero>) {
          // Only the first line with text is used, and unlike in reason_display_text nothing marks
          // that more follow.
          const std::string_view line = first_line(failure.stderr_text).text;
          return "git exited unsuccessfully" + (line.empty() ? "" : ": " + printable_text(line));
        } else {
          // This branch takes whichever alternative is not named above and reads its error member,
          // so a new kind of failure needs a branch of its own before it. The inner display_text
          // call is the one for IoError.
          return "waiting for git failed: " + printable_text(display_text(failure.error));
        }
      },
      error.value);
}

std::string pull_start_line(std::string_view branch, const std::filesystem::path& repo,
                            const PullLimits& limits) {
  return "pulling origin/" + quote_name(branch) + " into " + quote_path(repo) +
         ", each step within " + seconds_text(limits.step);
}

std::string pull_duration_line(std::chrono::nanoseconds took) {
  return "the pull took " + seconds_text(took);
}

std::string lock_wait_line(const std::filesystem::path& repo,
                           const std::optional<LockHolder>& holder, const Clock& clock) {
  std::string line = "waiting for another run on " + quote_path(repo) + " to finish";
  if (holder) {
    line += ": " + printable_text(holder->command) + ", process " +
            std::to_string(holder->process_id) + " on " + printable_text(holder->host) +
            ", since " + stored_time_text(holder->since, clock);
  }
  return line;
}

bool valid_branch_argument(std::string_view name) {
  return is_valid_branch_name(name);
}

std::string not_due_line(const SyncSettings& settings,
                         const std::optional<WorkingCopyRecord>& record, const Clock& clock,
                         std::string_view branch, std::string_view command) {
  // The plural is formed by adding an "s", so the command has to be a word such as "pull" or
  // "sync".
  const std::string runs = std::string(command) + "s";
  const std::string pull_now = "; 'ozk-sync " + std::string(command) + " " + quote_name(branch) +
                               "' without --if-due " + runs + " now";
  // The failing state is told apart from waiting because time alone does not end it: that text
  // points to reset, the other gives the next attempt. Both end with the command that runs at
  // once.
  switch (run_schedule(settings, record, clock.now)) {
    case Schedule::Failing:
      return "not due: " + failing_text(settings) + "; scheduled " + runs +
             " stay off until 'ozk-sync reset' turns them back on" + pull_now;
    case Schedule::Waiting:
      return "not due: next attempt after " +
             stored_time_text(scheduled_retry_time(settings, record).value_or(std::string()),
                              clock) +
             std::string(pull_now);
    case Schedule::Due:
      break;
  }
  return "due now";
}

// Only the wording is made here; nothing in this function keeps count of days, so holding to "once
// a day" is up to the caller.
std::string failing_notice_line(const SyncSettings& settings, const std::filesystem::path& repo,
                                std::string_view command) {
  return "scheduled " + std::string(command) + "s of " + quote_path(repo) +
         " are off: " + failing_text(settings) +
         "; 'ozk-sync reset' turns them back on (said once a day)";
}

std::string working_copy_reset_line(const std::filesystem::path& repo) {
  return "cleared the failures of the working copy " + quote_path(repo);
}

std::string working_copy_update_failure_line(const std::filesystem::path& repo,
                                             const GitError& error) {
  // The update runs no git: its Timeout is the lock that a pull or sync held meanwhile, its
  // Io the file's own error.
  std::string why = display_text(error);
  // The inner error is taken out because the general text for Io speaks of waiting for git, which
  // would mislead here. Kinds other than Io and Timeout keep their general text.
  if (const Io* io = error.get_if<Io>()) {
    why = display_text(io->error);
  } else if (error.is<Timeout>()) {
    why = "another run holds the working copy's lock";
  }
  return "cannot update the record of the working copy " + quote_path(repo) + ": " +
         printable_text(why);
}

// Compares the states before and after to say whether the reset changed anything. The rest of the
// sentence is fixed, so call this only once the reset has succeeded.
std::string reset_line(const SyncSettings& before, const SyncSettings& after) {
  const std::string was =
      before.state == after.state ? "unchanged" : "was " + std::string(to_text(before.state));
  return "reset the sync record: state " + std::string(to_text(after.state)) + " (" + was +
         "), failures cleared, no retry pending";
}

std::string reset_from_default_line(const std::filesystem::path& file, std::string_view problem) {
  return unusable_file_warning(file, problem) + "; reset started from the default record";
}

std::string status_of_default_line(const std::filesystem::path& file, std::string_view problem) {
  return unusable_file_warning(file, problem) + "; status shows the default record";
}

std::string update_failure_line(const std::filesystem::path& file, const IoError& error) {
  return "cannot update " + quote_path(file) + ": " + printable_text(display_text(error));
}

std::string status_text(const SyncSettings& settings, const Clock& clock,
                        const std::optional<WorkingCopyState>& working_copy) {
  StatusRows rows = sync_rows(settings, clock);
  // Without a working copy state the row is left out altogether, which differs from a state that
  // says the directory is not a working copy.
  if (working_copy) {
    rows.emplace_back("rebase in progress", rebase_state_text(*working_copy));
  }
  return rows_text(rows);
}

std::string status_text(const SyncSettings& settings, const Clock& clock,
                        const WorkingCopyStatus& working_copy) {
  StatusRows rows;
  // The headings appear only when there are two groups to tell apart. Elsewhere the output is the
  // plain sync rows followed by a rebase row that reads "not a git working copy". The empty value
  // is what makes rows_text treat a row as a heading.
  if (working_copy.state.is_working_copy) {
    rows.emplace_back(kHomeHeading, "");
  }
  // The rows come from a temporary that lives until the end of this statement, so their strings
  // can be moved out of it.
  std::ranges::move(sync_rows(settings, clock), std::back_inserter(rows));
  if (working_copy.state.is_working_copy) {
    rows.emplace_back(kWorkingCopyHeading, "");
    append_working_copy_rows(working_copy, clock, rows);
  }
  rows.emplace_back("rebase in progress", rebase_state_text(working_copy.state));
  return rows_text(rows);
}

std::string status_json(const SyncSettings& settings,
                        const std::optional<WorkingCopyStatus>& working_copy) {
  using Json = nlohmann::ordered_json;
  Json root = Json::object();
  root["sync"] = Json::parse(sync_record_json(settings));
  // The key is present in either case, with null for no working copy, so readers can rely on
  // finding it.
  root["working_copy"] = working_copy && working_copy->state.is_working_copy
                             ? working_copy_json(*working_copy)
                             : Json(nullptr);
  return root.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace ozk::cli
