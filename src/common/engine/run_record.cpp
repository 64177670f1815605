// The working copy's own record: its fields as JSON, the file in the git directory, and
// what a run changes in it.

#include "common/engine/run_record.hpp"

#include <array>
#include <fstream>
#include <limits>
#include <utility>
#include <variant>

#include "common/engine/pull_outcome.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/retry_backoff.hpp"
#include "common/run_schedule.hpp"
#include "common/store/file.hpp"
#include "common/store/json_record.hpp"
#include "common/timestamp.hpp"

namespace ozk {
namespace {

using detail::Json;
using detail::read_value;
using detail::to_json;
using OptionalText = std::optional<std::string>;

using FieldRef =
    std::variant<OptionalText WorkingCopyRecord::*, std::uint32_t WorkingCopyRecord::*>;
// Ties a JSON key to the member it is stored in. The variant's alternative decides whether text or
// a counter is read.
struct Field {
  std::string_view key;
  FieldRef member;
};
// The one list behind both writing and reading: a member of WorkingCopyRecord without a row here
// is neither saved nor restored.
const std::array<Field, 11> kFields = {{
    {"last_run_ts", &WorkingCopyRecord::last_run_ts},
    {"command", &WorkingCopyRecord::command},
    {"branch", &WorkingCopyRecord::branch},
    {"result", &WorkingCopyRecord::result},
    {"failed_step", &WorkingCopyRecord::failed_step},
    {"failure_reason", &WorkingCopyRecord::failure_reason},
    {"last_success_ts", &WorkingCopyRecord::last_success_ts},
    {"consecutive_failures", &WorkingCopyRecord::consecutive_failures},
    {"failing_since_ts", &WorkingCopyRecord::failing_since_ts},
    {"next_retry_after_ts", &WorkingCopyRecord::next_retry_after_ts},
    {"failing_notice_ts", &WorkingCopyRecord::failing_notice_ts},
}};

Json record_to_json(const WorkingCopyRecord& record) {
  return detail::fields_to_json(record, kFields, [](const auto& value) { return to_json(value); });
}

// A member of the wrong kind keeps its default: the record is the program's own, and what
// cannot be read of it is best forgotten.
WorkingCopyRecord record_from_json(const Json& object) {
  WorkingCopyRecord record;
  if (!object.is_object()) {
    return record;
  }
  for (const Field& field : kFields) {
    // A missing key leaves the member's default. Keys outside kFields are never looked at, so the
    // next full save drops them.
    const auto value = object.find(field.key);
    if (value != object.end()) {
      std::visit([&](auto member) { static_cast<void>(read_value(*value, record.*member)); },
                 field.member);
    }
  }
  return record;
}

// An absent file, text that does not parse and a root that is no object all give the default
// record, so a caller cannot tell a first run from a damaged file.
WorkingCopyRecord record_from_text(const std::optional<std::string>& content) {
  const std::optional<Json> root = content ? detail::parse_strictly(*content) : std::nullopt;
  return root ? record_from_json(*root) : WorkingCopyRecord{};
}

WorkingCopyRecord load_record(const std::filesystem::path& file) {
  return record_from_text(detail::read_whole_file(file));
}

std::expected<void, IoError> save_record(const std::filesystem::path& file,
                                         const WorkingCopyRecord& record) {
  return detail::replace_file_atomically(file, working_copy_record_json(record));
}

std::filesystem::path record_file(const detail::GitLocation& location) {
  return location.git_dir / detail::kWorkingCopyRecordName;
}

// The steps at which a run has reached origin: a failure there may be the network's or the
// remote's, and is retried on the schedule.
bool is_exchange_step(PullStep step) {
  switch (step) {
    case PullStep::Fetch:
    case PullStep::Rebase:
    case PullStep::Merge:
    case PullStep::Push:
      return true;
    default:
      return false;
  }
}

// Ends a row of failures. failing_notice_ts stays, so failing_notice_due goes on counting from the
// last notice even across a success.
void note_success(WorkingCopyRecord& record, std::string_view now) {
  record.result = "ok";
  record.failed_step.reset();
  record.failure_reason.reset();
  record.last_success_ts = std::string(now);
  record.consecutive_failures = 0;
  record.failing_since_ts.reset();
  record.next_retry_after_ts.reset();
}

// How long the failures in a row have lasted at `now`, the one that ends now included.
std::chrono::seconds failing_for(const WorkingCopyRecord& record, std::string_view now) {
  const std::optional<UtcTime> since =
      record.failing_since_ts ? parse_timestamp(*record.failing_since_ts) : std::nullopt;
  const std::optional<UtcTime> at = parse_timestamp(now);
  // A start that is missing, unreadable or later than `now` counts as no time at all, which
  // sync_retry_wait then raises to its shortest wait.
  if (!since || !at || *since > *at) {
    return std::chrono::seconds{0};
  }
  return std::chrono::floor<std::chrono::seconds>(*at - *since);
}

// A sync waits about as long as it has been failing, while other commands back off by the number
// of failures. The count must be at least 1 here, because the unsigned subtraction would wrap at
// zero; note_failure raises it first, so a first failure passes 0 to retry_backoff.
std::chrono::seconds retry_wait(const WorkingCopyRecord& record, const detail::RunOutcome& run,
                                std::string_view now) {
  if (run.command == "sync") {
    return sync_retry_wait(failing_for(record, now));
  }
  return retry_backoff(record.consecutive_failures - 1);
}

void note_failure(WorkingCopyRecord& record, const detail::RunOutcome& run,
                  const PullFailure& failure, std::string_view now) {
  record.result = run.interrupted ? "interrupted" : "failed";
  record.failed_step = std::string(to_text(failure.step));
  record.failure_reason = detail::plain_failure_reason(failure.error);
  // An interrupted run or a failure at a local step is recorded by result, step and reason only.
  // The count, the start of the row and the retry time keep their values, so such a run neither
  // lengthens nor ends a row of failures.
  if (run.interrupted || !is_exchange_step(failure.step)) {
    return;
  }
  // The count stops at its maximum: wrapping to zero would make a long row look like a new one.
  if (record.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
    ++record.consecutive_failures;
  }
  // Tested after the increment, so 1 means that this failure opens the row. The second condition
  // restarts the period when the count survived but its start did not.
  if (record.consecutive_failures == 1 || !record.failing_since_ts) {
    record.failing_since_ts = std::string(now);
  }
  // Has to come last, since retry_wait reads the count and the start set above. For a sync's first
  // failure the start equals `now`, so the time failed is 0 s and the wait is the shortest one.
  record.next_retry_after_ts = add_seconds_to_timestamp(now, retry_wait(record, run, now));
}

}  // namespace

std::string working_copy_record_json(const WorkingCopyRecord& record) {
  // With the default handler dump throws on text that is not valid UTF-8; this one writes a
  // replacement character instead, so an odd byte in a failure reason cannot prevent the save.
  return record_to_json(record).dump(2, ' ', /*ensure_ascii=*/false,
                                     Json::error_handler_t::replace);
}

std::optional<std::filesystem::path> working_copy_record_path(const std::filesystem::path& dir) {
  const std::optional<WorkingCopy> working_copy = WorkingCopy::find(dir);
  return working_copy ? std::optional(working_copy_record_path(*working_copy)) : std::nullopt;
}

// nullopt means that no working copy was found at `dir`. A working copy that has no readable
// record yet gives a default record instead.
std::optional<WorkingCopyRecord> load_working_copy_record(const std::filesystem::path& dir) {
  const std::optional<WorkingCopy> working_copy = WorkingCopy::find(dir);
  return working_copy ? std::optional(load_working_copy_record(*working_copy)) : std::nullopt;
}

std::expected<WorkingCopyRecord, GitError> update_working_copy_record(
    const std::filesystem::path& dir, const std::function<void(WorkingCopyRecord&)>& change,
    std::chrono::nanoseconds lock_wait) {
  const std::optional<WorkingCopy> working_copy = WorkingCopy::find(dir);
  if (!working_copy) {
    return std::unexpected(
        GitError(Io{IoError::other(IoErrorKind::NotFound, "not a git working copy")}));
  }
  return update_working_copy_record(*working_copy, change, lock_wait);
}

std::filesystem::path working_copy_record_path(const WorkingCopy& working_copy) {
  return record_file(working_copy.location());
}

WorkingCopyRecord load_working_copy_record(const WorkingCopy& working_copy) {
  return load_record(record_file(working_copy.location()));
}

std::expected<WorkingCopyRecord, GitError> update_working_copy_record(
    const WorkingCopy& working_copy, const std::function<void(WorkingCopyRecord&)>& change,
    std::chrono::nanoseconds lock_wait) {
  // Held until the function returns, thus over load, change and save. A record loaded before the
  // lock was taken could lack a run stored in the meantime, and saving it would undo that run.
  auto lock = detail::lock_working_copy(working_copy.location(), lock_wait, "record");
  if (!lock) {
    return std::unexpected(std::move(lock.error()));
  }
  const std::filesystem::path file = record_file(working_copy.location());
  WorkingCopyRecord record = load_record(file);
  change(record);
  if (auto saved = save_record(file, record); !saved) {
    return std::unexpected(GitError(Io{std::move(saved.error())}));
  }
  return record;
}

namespace detail {

// Changes only its own copy and takes the time from the caller, which lets store_run_under_lock
// compare the record before and after.
WorkingCopyRecord apply_run(WorkingCopyRecord record, const RunOutcome& run, std::string_view now) {
  record.last_run_ts = std::string(now);
  record.command = std::string(run.command);
  record.branch = std::string(run.branch);
  if (run.failure) {
    note_failure(record, run, *run.failure, now);
  } else {
    note_success(record, now);
  }
  return record;
}

namespace {

// Whether `after` differs from `before` in its time stamps of the run alone.
bool only_times_changed(WorkingCopyRecord before, const WorkingCopyRecord& after) {
  // Copies the two stamps into `before`, so that any remaining difference lies elsewhere. A second
  // successful sync of the same branch passes; a pull after a sync does not, because `command`
  // differs.
  before.last_run_ts = after.last_run_ts;
  before.last_success_ts = after.last_success_ts;
  return before == after;
}

// Over the old bytes, in place and without a flush, when only time stamps of the same length
// change: the bytes that differ are those of the time stamps alone, so whatever part of the
// write a crash keeps, the record keeps everything else. A run that changed nothing then
// flushes nothing to the disk.
bool overwrite_times(const std::filesystem::path& file, const std::string& old_text,
                     const std::string& new_text) {
  // A shorter text would leave old bytes at the end of the file, and a longer one would shift what
  // follows the stamps.
  if (old_text.size() != new_text.size()) {
    return false;
  }
  // Opening with both in and out keeps the existing content and fails if the file is gone; out
  // alone would empty the file first.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  return out && out.write(new_text.data(), static_cast<std::streamsize>(new_text.size())) &&
         out.flush();
}

}  // namespace

std::expected<WorkingCopyRecord, IoError> store_run_under_lock(const GitLocation& location,
                                                               const RunOutcome& run) {
  const std::filesystem::path file = record_file(location);
  const std::optional<std::string> old_text = read_whole_file(file);
  const WorkingCopyRecord before = record_from_text(old_text);
  WorkingCopyRecord after = apply_run(before, run, now_timestamp());
  // The bytes on disk must be exactly what this program writes for `before`: with other spacing or
  // an extra key, more than the stamps would change. The overwrite stands last because it is the
  // only condition that touches the file, and if it fails the full save below takes over.
  if (old_text && *old_text == working_copy_record_json(before) &&
      only_times_changed(before, after) &&
      overwrite_times(file, *old_text, working_copy_record_json(after))) {
    return after;
  }
  if (std::expected<void, IoError> saved = save_record(file, after); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return after;
}

}  // namespace detail

}  // namespace ozk
