// The settings lock and the read-modify-write of the sync record under it.

#include <string>
#include <utility>

#include "common/settings.hpp"
#include "common/store/file_lock.hpp"
#include "common/store/settings_file.hpp"
#include "common/text.hpp"

namespace ozk {

struct SettingsLock::Held {
  detail::FileLock lock;
};

std::filesystem::path settings_lock_path() {
  return home_dir() / "settings.json.lock";
}

std::expected<SettingsLock, IoError> SettingsLock::acquire(std::chrono::nanoseconds bound) {
  const std::filesystem::path file = settings_lock_path();
  auto lock = detail::FileLock::acquire(file, bound);
  if (!lock) {
    return std::unexpected(detail::to_io_error(
        lock.error(), "another process holds the settings lock " + path_to_text(file)));
  }
  return SettingsLock(std::make_unique<Held>(Held{*std::move(lock)}));
}

SettingsLock::SettingsLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
SettingsLock::SettingsLock(SettingsLock&& other) noexcept = default;
SettingsLock& SettingsLock::operator=(SettingsLock&& other) noexcept = default;
SettingsLock::~SettingsLock() = default;

std::expected<SyncSettings, IoError> update_sync_settings(
    const std::function<void(SyncSettings&)>& change, std::chrono::nanoseconds lock_wait) {
  const auto lock = SettingsLock::acquire(lock_wait);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  return detail::rewrite_sync_settings(change);
}

}  // namespace ozk
