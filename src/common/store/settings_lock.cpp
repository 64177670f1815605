// The settings lock and the read-modify-write of the sync record under it.

#include <string>
#include <utility>

#include "common/settings.hpp"
#include "common/store/file.hpp"
#include "common/store/file_lock.hpp"
#include "common/store/settings_file.hpp"
#include "common/text.hpp"

namespace ozk {

namespace {

// Beside the file written, so that homes whose settings.json link to one file share it.
std::filesystem::path lock_path_of(const std::filesystem::path& settings_file) {
  std::filesystem::path lock = settings_file;
  // Appends to the file name instead of adding a path component: "settings.json" gives
  // "settings.json.lock" in the same directory.
  lock += ".lock";
  return lock;
}

}  // namespace

// Pairs the lock with the link-free path it was derived from, so a holder writes the very file it
// locked.
struct SettingsLock::Held {
  detail::FileLock lock;
  std::filesystem::path settings_file;
};

std::filesystem::path settings_lock_path() {
  const std::filesystem::path file = settings_path();
  // Where the links cannot be followed, this names a lock beside the unresolved path, while
  // acquire returns the error instead.
  return lock_path_of(detail::follow_links(file).value_or(file));
}

std::expected<SettingsLock, IoError> SettingsLock::acquire(std::chrono::nanoseconds bound) {
  auto settings_file = detail::follow_links(settings_path());
  if (!settings_file)
    return std::unexpected(settings_file.error());
  const std::filesystem::path file = lock_path_of(*settings_file);
  auto lock = detail::FileLock::acquire(file, bound);
  if (!lock) {
    return std::unexpected(detail::to_io_error(
        lock.error(), "another process holds the settings lock " + path_to_text(file)));
  }
  return SettingsLock(std::make_unique<Held>(Held{*std::move(lock), *std::move(settings_file)}));
}

// Needs a lock that has not been moved from: a move leaves held_ null.
const std::filesystem::path& SettingsLock::settings_file() const {
  return held_->settings_file;
}

SettingsLock::SettingsLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defined here because unique_ptr can destroy a Held only where that type is complete.
SettingsLock::SettingsLock(SettingsLock&& other) noexcept = default;
SettingsLock& SettingsLock::operator=(SettingsLock&& other) noexcept = default;
SettingsLock::~SettingsLock() = default;

std::expected<SyncSettings, IoError> update_sync_settings(
    const std::function<void(SyncSettings&)>& change, std::chrono::nanoseconds lock_wait) {
  const auto lock = SettingsLock::acquire(lock_wait);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  // Uses the path resolved at acquire, as a link changed since could lead to a file under another
  // lock. The lock lasts until the rewrite has returned.
  return detail::rewrite_sync_settings(lock->settings_file(), change);
}

}  // namespace ozk
