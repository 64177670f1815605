#pragma once

// The settings store: the tool's home directory and the sync record kept as the member
// "sync" of "settings.json" there.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ozk {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view to_text(SyncState state);
std::optional<SyncState> sync_state_from_text(std::string_view text);
std::ostream& operator<<(std::ostream& out, SyncState state);

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

std::ostream& operator<<(std::ostream& out, const SyncSettings& settings);

// The record as the settings file holds it: the ten members in their stored order, laid out
// with two spaces of indentation, with no final line break. Text that is not valid UTF-8
// has U+FFFD in place of its ill-formed parts.
std::string sync_record_json(const SyncSettings& settings);

// The home directory: OZK_HOME when set to non-empty valid text, else default_home_dir().
// Creates it, with missing ancestors, when it does not exist.
// Throws FatalError when it can be neither determined nor created.
std::filesystem::path home_dir();

// The platform's per-user default home directory, not created.
// Throws FatalError when the environment names none.
std::filesystem::path default_home_dir();

// home_dir() joined with "settings.json".
std::filesystem::path settings_path();

// The stored record, or the default record when the file is missing or unusable.
// Takes no lock: see SettingsLock.
SyncSettings load_sync_settings();

// Why load_sync_settings() gives the default record although settings.json holds something,
// worded to follow the file's name: "cannot be read: <the I/O error>", "holds no JSON
// object", "is not a regular file", or "holds a member "sync" that is not a usable record ("state":
// "Enabled" is not a valid value)". Nothing when the stored record is usable or there is
// none: no file, a blank one, or no member "sync". Takes no lock.
std::optional<std::string> sync_record_problem();

// Stores the record, keeping the file's other members in their order.
// Takes no lock: see SettingsLock.
std::expected<void, IoError> save_sync_settings(const SyncSettings& settings);

// --- Writers of settings.json take turns -------------------------------------------------
//
// settings.json is read, changed and written back whole by more than one process: several
// runs of ozk-sync at once, and the tool's other parts, which keep other top-level members
// there. A writer that loads, changes and saves without excluding the others loses their
// changes made in between. So every writer of settings.json, for any member, holds the
// settings lock from before its read to after its write:
//
//  - the lock is an exclusive OS file lock on "settings.json.lock" in the home directory,
//    next to settings.json (flock(LOCK_EX) on POSIX, LockFileEx on Windows; the file is
//    created when missing, 0600 on POSIX, and holds nothing);
//  - a settings.json that is a symbolic link (to a file kept with the user's dotfiles, say,
//    perhaps by several homes) is followed, through chained and relative links, to the file
//    it names; the lock is "<that file>.lock" beside it, and a save writes its temporary file
//    there and renames it over that file, so the link stays a link. A dangling link is not
//    replaced either: the save creates the file that it names, whose directory must exist
//    (else NotFound). Links that end nowhere after 40 steps give FilesystemLoop. Where the
//    C++ runtime knows no symbolic links (mingw-w64 on Windows), settings.json is taken as
//    it is;
//  - the OS drops it when its holder closes the file or dies, so a crash never leaves it
//    held; it is never removed;
//  - a waiter gives up after a bound (kSettingsLockWait here), an error rather than a write
//    without it.
//
// SettingsLock is that lock; update_sync_settings takes it around one change of the record.

// How long update_sync_settings and SettingsLock::acquire wait by default for another holder.
inline constexpr std::chrono::seconds kSettingsLockWait{10};

// The lock file of the settings: settings_path() with its symbolic links followed, and
// ".lock" appended; home_dir() joined with "settings.json.lock" for a file that is no link.
std::filesystem::path settings_lock_path();

// The settings lock, held for the guard's lifetime.
class SettingsLock {
 public:
  // Waits up to `bound` for the lock. Another holder past the bound gives the kind
  // IoErrorKind::TimedOut; a lock file that cannot be opened or locked, its I/O error. Throws
  // FatalError like home_dir().
  static std::expected<SettingsLock, IoError> acquire(
      std::chrono::nanoseconds bound = kSettingsLockWait);

  // The file that the lock guards: settings_path() with its links followed as they were
  // when the lock was taken. A writer under the lock writes this file, not the link.
  [[nodiscard]] const std::filesystem::path& settings_file() const;

  SettingsLock(SettingsLock&& other) noexcept;
  SettingsLock& operator=(SettingsLock&& other) noexcept;
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  ~SettingsLock();

 private:
  struct Held;
  explicit SettingsLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// Under the settings lock: loads the record, lets `change` change it and saves it as
// save_sync_settings does, reading and parsing the file once. Returns the record as saved, or
// the lock's or the save's error (nothing is saved then; a file that cannot be read or
// written gives its error before `change` runs).
std::expected<SyncSettings, IoError> update_sync_settings(
    const std::function<void(SyncSettings&)>& change,
    std::chrono::nanoseconds lock_wait = kSettingsLockWait);

}  // namespace ozk
