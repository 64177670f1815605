#include "common/engine/working_copy_lock.hpp"

#include <array>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/engine/host_name.hpp"
#include "common/runner/termination.hpp"
#include "common/store/file.hpp"
#include "common/store/json_record.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"

namespace ozk::detail {

namespace {

// The error of the open or the lock itself, with the lock file named: a read-only or
// foreign git directory is no busy working copy.
GitError lock_file_error(const std::filesystem::path& file, IoError error) {
  error.message = path_to_text(file) + ": " + error.message;
  return Io{std::move(error)};
}

std::expected<std::optional<FileLock>, GitError> lock_result(
    const std::filesystem::path& file, std::expected<FileLock, LockError> lock) {
  if (lock)
    return std::optional<FileLock>{*std::move(lock)};
  if (std::holds_alternative<LockTimedOut>(lock.error()))
    return std::unexpected(GitError(Timeout{}));
  return std::unexpected(lock_file_error(file, std::get<IoError>(std::move(lock.error()))));
}

struct HolderField {
  std::string_view key;
  std::variant<std::string LockHolder::*, std::uint32_t LockHolder::*> member;
};

constexpr std::array<HolderField, 4> kHolderFields{{
    {"process", &LockHolder::process_id},
    {"host", &LockHolder::host},
    {"command", &LockHolder::command},
    {"since", &LockHolder::since},
}};

bool read_member(const Json& value, std::string& text) {
  if (!value.is_string())
    return false;
  text = value.get<std::string>();
  return true;
}

bool read_member(const Json& value, std::uint32_t& number) {
  return read_value(value, number);
}

std::optional<LockHolder> parse_holder(std::string_view text) {
  const std::optional<Json> json = parse_strictly(text);
  if (!json || !json->is_object())
    return std::nullopt;
  LockHolder holder;
  for (const HolderField& field : kHolderFields) {
    const auto found = json->find(field.key);
    if (found == json->end() ||
        !std::visit([&](auto member) { return read_member(*found, holder.*member); }, field.member))
      return std::nullopt;
  }
  return holder;
}

std::string holder_text(const LockHolder& holder) {
  return fields_to_json(holder, kHolderFields, [](const auto& value) { return Json(value); })
      .dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// Over the old bytes, then cut to the new length. Emptying the file first would free its
// block and take a new one on every run (ext4 also starts writing it back at the close, and
// with `discard` trims the old one): about 0.1 ms a run, against a few microseconds here.
bool overwrite_in_place(const std::filesystem::path& file, const std::string& text) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
    return false;
  std::error_code ec;
  std::filesystem::resize_file(file, text.size(), ec);
  return !ec;
}

// Only for those who wait, so written in place and not flushed to the disk, which would cost
// every pull two flushes: only the holder writes it, and a waiter that finds it half written
// knows no holder (or, at worst, is told a mix of two holders). A holder that cannot be
// written down takes the lock all the same.
void write_down_holder(const std::filesystem::path& git_dir, std::string_view command) {
  const LockHolder holder{.process_id = current_process_id(),
                          .host = host_name(),
                          .command = std::string(command),
                          .since = now_timestamp()};
  const std::filesystem::path file = git_dir / kLockHolderName;
  const std::string text = holder_text(holder);
  if (!overwrite_in_place(file, text))
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The first part of the wait, up to the notice; the notice when the lock is still held then
// and the wait goes on; the rest of the wait.
std::expected<FileLock, LockError> acquire_telling(const std::filesystem::path& git_dir,
                                                   std::chrono::nanoseconds bound,
                                                   const LockWaitNotice& notice) {
  const std::filesystem::path file = git_dir / kWorkingCopyLockName;
  if (!notice.call || bound <= notice.after)
    return FileLock::acquire(file, bound, LockSharing::LikeDirectory);
  const auto started = std::chrono::steady_clock::now();
  auto lock = FileLock::acquire(file, notice.after, LockSharing::LikeDirectory);
  if (lock || !std::holds_alternative<LockTimedOut>(lock.error()) || termination_requested())
    return lock;
  notice.call(read_lock_holder(git_dir));
  const auto waited = std::chrono::steady_clock::now() - started;
  return FileLock::acquire(file, bound - waited, LockSharing::LikeDirectory);
}

}  // namespace

// Shared like the git directory, so that every user who may write it (a working copy of a
// group, core.sharedRepository) may also take its lock.
std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::optional<GitLocation>& location, std::chrono::nanoseconds bound,
    std::string_view command, const LockWaitNotice& notice) {
  if (!location)
    return std::optional<FileLock>{};
  const std::filesystem::path& git_dir = location->git_dir;
  auto lock = lock_result(git_dir / kWorkingCopyLockName, acquire_telling(git_dir, bound, notice));
  if (!lock)
    return lock;
  if (std::optional<FileLock>& held = *lock; held) {
    // The gits run under the lock go on for a moment when the program dies; until they have
    // ended, a later run must not find the working copy free.
    held->hold_while_gits_run();
    write_down_holder(git_dir, command);
  }
  return lock;
}

std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::optional<GitLocation>& location, const PullLimits& limits,
    std::string_view command) {
  return lock_working_copy(location, pull_lock_wait(limits), command, limits.lock_notice);
}

std::optional<LockHolder> read_lock_holder(const std::filesystem::path& git_dir) {
  const std::optional<std::string> text = read_whole_file(git_dir / kLockHolderName);
  std::optional<LockHolder> holder = text ? parse_holder(*text) : std::nullopt;
  if (holder && holder->host == host_name() && !process_is_running(holder->process_id))
    return std::nullopt;
  return holder;
}

}  // namespace ozk::detail
