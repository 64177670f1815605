#pragma once

#include <expected>

#include "common/error.hpp"
#include "common/git.hpp"
#include "common/settings.hpp"

namespace ozk::detail {

// record_pull_outcome, telling what it stored: the record as saved, or the update's error.
std::expected<SyncSettings, IoError> store_pull_outcome(const GitResult& rebase_result);

}  // namespace ozk::detail
