// What a pull's rebase leaves in the sync record: failure reason, counters, retry time.

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <variant>

#include "common/engine/pull_outcome.hpp"
#include "common/remote_failure.hpp"
#include "common/retry_backoff.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

// The failure counter stops here instead of wrapping to 0, which would read as no failures at all
// and start the waits again from one minute.
constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

// Waits in order of consecutive failures, the first entry for the first failure; retry_backoff
// repeats the last entry once the list runs out.
constexpr std::array<std::chrono::seconds, 6> kRetryWaits{
    std::chrono::minutes{1}, std::chrono::minutes{5}, std::chrono::minutes{15},
    std::chrono::hours{1},   std::chrono::hours{6},   std::chrono::hours{24}};

// Only a Nonzero error carries git's standard error, so a timeout, a failed spawn or an I/O error
// never counts as a missing remote.
bool is_missing_remote(const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  return nonzero != nullptr && is_remote_404(nonzero->stderr_text);
}

// Clears the failure fields and leaves `state` as the caller had it.
SyncSettings with_success(SyncSettings settings) {
  settings.consecutive_failures = 0;
  settings.last_failure_ts.reset();
  settings.last_failure_reason.reset();
  settings.next_retry_after_ts.reset();
  return settings;
}

// The remote says the repository is gone: no retry is scheduled, and the counter and retry
// time keep what earlier outcomes left.
SyncSettings with_missing_remote(SyncSettings settings, std::string_view now) {
  settings.state = SyncState::Failing;
  settings.last_failure_ts = std::string(now);
  settings.last_failure_reason = "remote-404";
  return settings;
}

SyncSettings with_retryable_failure(SyncSettings settings, std::string reason,
                                    std::string_view now) {
  if (settings.consecutive_failures < kCounterMax)
    ++settings.consecutive_failures;
  settings.last_failure_ts = std::string(now);
  settings.last_failure_reason = std::move(reason);
  // The counter is at least 1 by now, so the subtraction cannot go below zero. With 2 earlier
  // failures it becomes 3, the index is 2 and the wait is 15 minutes.
  const std::chrono::seconds wait = retry_backoff(settings.consecutive_failures - 1);
  settings.next_retry_after_ts = add_seconds_to_timestamp(now, wait);
  return settings;
}

}  // namespace

namespace detail {

std::string plain_failure_reason(const GitError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SpawnFailed>) {
          return "spawn-failed";
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return "timeout";
        } else if constexpr (std::is_same_v<T, Nonzero>) {
          return "nonzero: " + std::string(trim_white_space(e.stderr_text));
        } else {
          // Takes every remaining alternative of the variant, so a new one without an `error`
          // member fails to compile here until it gets its own branch.
          return "io: " + display_text(e.error);
        }
      },
      error.value);
}

std::string failure_reason(const GitError& error) {
  return is_missing_remote(error) ? "remote-404" : plain_failure_reason(error);
}

SyncSettings apply_pull_outcome(SyncSettings settings, const GitResult& rebase_result,
                                std::string_view now) {
  if (rebase_result)
    return with_success(std::move(settings));
  const GitError& error = rebase_result.error();
  if (is_missing_remote(error))
    return with_missing_remote(std::move(settings), now);
  // A missing remote has already returned, so the reason stored here is always the plain one.
  return with_retryable_failure(std::move(settings), failure_reason(error), now);
}

std::string step_failure_reason(const PullFailure& failure) {
  const auto* nonzero = failure.error.get_if<Nonzero>();
  if (nonzero != nullptr && failure.step == PullStep::Fetch &&
      fetch_found_no_repository(nonzero->stderr_text))
    return "remote-404";
  return plain_failure_reason(failure.error);
}

SyncSettings apply_sync_outcome(SyncSettings settings, const std::optional<PullFailure>& failure,
                                std::string_view now) {
  if (!failure)
    return with_success(std::move(settings));
  std::string reason = step_failure_reason(*failure);
  // The comparison is unambiguous: plain reasons are "timeout", "spawn-failed" or begin with
  // "nonzero: " or "io: ", so git's own words can never produce this exact text.
  if (reason == "remote-404")
    return with_missing_remote(std::move(settings), now);
  return with_retryable_failure(std::move(settings), std::move(reason), now);
}

std::expected<SyncSettings, IoError> store_sync_outcome(const std::optional<PullFailure>& failure) {
  return update_sync_settings([&](SyncSettings& settings) {
    settings = apply_sync_outcome(std::move(settings), failure, now_timestamp());
  });
}

std::expected<SyncSettings, IoError> store_pull_outcome(const GitResult& rebase_result) {
  return update_sync_settings([&](SyncSettings& settings) {
    settings = apply_pull_outcome(std::move(settings), rebase_result, now_timestamp());
  });
}

}  // namespace detail

void record_pull_outcome(const GitResult& rebase_result, std::string_view /*branch*/) {
  // A failed update is dropped: the pull's result does not depend on it.
  static_cast<void>(detail::store_pull_outcome(rebase_result));
}

bool is_remote_404(std::string_view text) {
  return text.find("404") != std::string_view::npos ||
         text.find("Repository not found") != std::string_view::npos ||
         text.find("remote: Repository") != std::string_view::npos;
}

// Takes back a "remote-404" that the rebase's text put in the record during this pull, and stores
// the failure as an ordinary one. Returns nullopt when there was nothing to take back.
std::expected<std::optional<SyncSettings>, IoError> settle_failing_after_pull(
    SyncState state_before, const PullFailure& failure) {
  // A record already failing before the pull is not this pull's to change, and a fetch failure is
  // where a missing repository is truly told.
  if (state_before == SyncState::Failing || failure.step == PullStep::Fetch)
    return std::nullopt;
  bool settled = false;
  auto saved = update_sync_settings([&](SyncSettings& settings) {
    // Tested inside the update, on the record being changed, so any other state or reason stays as
    // it is.
    if (settings.state != SyncState::Failing || settings.last_failure_reason != "remote-404")
      return;
    // Must be put back here, since a retryable failure does not touch `state`. The failure is
    // counted once: a counter of 2, which the missing-remote path left alone, becomes 3, with a
    // retry in 15 minutes.
    settings.state = state_before;
    settings = detail::apply_sync_outcome(std::move(settings), failure, now_timestamp());
    settled = true;
  });
  // A failed update is reported even if the record needed no settling.
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  return settled ? std::optional(*std::move(saved)) : std::nullopt;
}

// Concerns a branch that origin lacks, not a missing repository; it relies on git's English
// wording.
bool is_missing_remote_branch(const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  return nonzero != nullptr && nonzero->stderr_text.contains("couldn't find remote ref");
}

std::chrono::seconds retry_backoff(std::uint32_t index) {
  // Index 5 and anything above it, such as 9, give the last wait, 24 hours.
  return kRetryWaits[std::min<std::size_t>(index, kRetryWaits.size() - 1)];
}

}  // namespace ozk
