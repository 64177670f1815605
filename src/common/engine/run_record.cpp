// The working copy's own record: its fields as JSON, the file in the git directory, and
// what a run changes in it.

#include "common/engine/run_record.hpp"

#include <array>
#include <limits>
#include <utility>
#include <variant>

#include "common/engine/pull_outcome.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/store/file.hpp"
#include "common/store/json_record.hpp"
#include "common/sync.hpp"
#include "common/timestamp.hpp"

namespace ozk {
namespace {

using detail::Json;
using detail::read_value;
using detail::to_json;
using OptionalText = std::optional<std::string>;

using FieldRef =
    std::variant<OptionalText WorkingCopyRecord::*, std::uint32_t WorkingCopyRecord::*>;
struct Field {
  std::string_view key;
  FieldRef member;
};
const std::array<Field, 10> kFields = {{
    {"last_run_ts", &WorkingCopyRecord::last_run_ts},
    {"command", &WorkingCopyRecord::command},
    {"branch", &WorkingCopyRecord::branch},
    {"result", &WorkingCopyRecord::result},
    {"failed_step", &WorkingCopyRecord::failed_step},
    {"failure_reason", &WorkingCopyRecord::failure_reason},
    {"last_success_ts", &WorkingCopyRecord::last_success_ts},
    {"consecutive_failures", &WorkingCopyRecord::consecutive_failures},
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
    const auto value = object.find(field.key);
    if (value != object.end()) {
      std::visit([&](auto member) { static_cast<void>(read_value(*value, record.*member)); },
                 field.member);
    }
  }
  return record;
}

WorkingCopyRecord load_record(const std::filesystem::path& file) {
  const std::optional<std::string> content = detail::read_whole_file(file);
  const std::optional<Json> root = content ? detail::parse_strictly(*content) : std::nullopt;
  return root ? record_from_json(*root) : WorkingCopyRecord{};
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

void note_success(WorkingCopyRecord& record, std::string_view now) {
  record.result = "ok";
  record.failed_step.reset();
  record.failure_reason.reset();
  record.last_success_ts = std::string(now);
  record.consecutive_failures = 0;
  record.next_retry_after_ts.reset();
}

void note_failure(WorkingCopyRecord& record, const PullFailure& failure, std::string_view now) {
  record.result = "failed";
  record.failed_step = std::string(to_text(failure.step));
  record.failure_reason = detail::plain_failure_reason(failure.error);
  if (!is_exchange_step(failure.step)) {
    return;
  }
  if (record.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
    ++record.consecutive_failures;
  }
  record.next_retry_after_ts =
      add_seconds_to_timestamp(now, retry_backoff(record.consecutive_failures - 1));
}

}  // namespace

std::string working_copy_record_json(const WorkingCopyRecord& record) {
  return record_to_json(record).dump(2, ' ', /*ensure_ascii=*/false,
                                     Json::error_handler_t::replace);
}

std::optional<std::filesystem::path> working_copy_record_path(const std::filesystem::path& dir) {
  const std::optional<detail::GitLocation> location = detail::find_working_copy(dir);
  return location ? std::optional(record_file(*location)) : std::nullopt;
}

std::optional<WorkingCopyRecord> load_working_copy_record(const std::filesystem::path& dir) {
  const std::optional<std::filesystem::path> file = working_copy_record_path(dir);
  return file ? std::optional(load_record(*file)) : std::nullopt;
}

std::expected<WorkingCopyRecord, GitError> update_working_copy_record(
    const std::filesystem::path& dir, const std::function<void(WorkingCopyRecord&)>& change,
    std::chrono::nanoseconds lock_wait) {
  const std::optional<detail::GitLocation> location = detail::find_working_copy(dir);
  if (!location) {
    return std::unexpected(
        GitError(Io{IoError::other(IoErrorKind::NotFound, "not a git working copy")}));
  }
  auto lock = detail::lock_working_copy(location, lock_wait, "record");
  if (!lock) {
    return std::unexpected(std::move(lock.error()));
  }
  const std::filesystem::path file = record_file(*location);
  WorkingCopyRecord record = load_record(file);
  change(record);
  if (auto saved = save_record(file, record); !saved) {
    return std::unexpected(GitError(Io{std::move(saved.error())}));
  }
  return record;
}

namespace detail {

WorkingCopyRecord apply_run(WorkingCopyRecord record, const RunOutcome& run, std::string_view now) {
  record.last_run_ts = std::string(now);
  record.command = std::string(run.command);
  record.branch = std::string(run.branch);
  if (run.failure) {
    note_failure(record, *run.failure, now);
  } else {
    note_success(record, now);
  }
  return record;
}

void store_run_under_lock(const GitLocation& location, const RunOutcome& run) {
  const std::filesystem::path file = record_file(location);
  static_cast<void>(save_record(file, apply_run(load_record(file), run, now_timestamp())));
}

}  // namespace detail

}  // namespace ozk
