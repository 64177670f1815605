#pragma once

// The read-modify-write of the sync record in settings.json that save_sync_settings and
// update_sync_settings share.

#include <expected>
#include <filesystem>
#include <functional>

#include "common/error.hpp"
#include "common/settings.hpp"

namespace ozk::detail {

// Reads and parses `file` (settings.json with its links followed, the file that is
// replaced) once, hands the stored record (the default record when
// there is none or it is unusable) to `change`, and writes the same parsed content back with
// the changed record as its member "sync", as save_sync_settings does. Returns the record as
// written. A file that cannot be read or written gives its error before `change` runs, and
// nothing is written. Takes no lock: see SettingsLock.
std::expected<SyncSettings, IoError> rewrite_sync_settings(
    const std::filesystem::path& file, const std::function<void(SyncSettings&)>& change);

}  // namespace ozk::detail
