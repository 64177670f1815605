#pragma once

// The settings store: the tool's home directory and the sync record kept as the member
// "sync" of "settings.json" there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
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
SyncSettings load_sync_settings();

// Stores the record, keeping the file's other members in their order.
std::expected<void, IoError> save_sync_settings(const SyncSettings& settings);

}  // namespace ozk
