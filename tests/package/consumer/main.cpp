// Calls into each part of the installed library; exits 0 when every answer is right.
// With the argument --no-git, git must be missing from PATH (as under Wine): run_git must
// then report that it cannot start it.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/git.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"

namespace {

// Code written before UtcTime got its name still builds, with a deprecation warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same_v<ozk::Seconds, ozk::UtcTime>);
#pragma GCC diagnostic pop

// PullLimits::lock_wait, a plain duration up to 0.1.0, still reads as one.
std::chrono::nanoseconds lock_wait_as_before(const ozk::PullLimits& limits) {
  return limits.lock_wait;
}

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: wrong answer from %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool no_git = argc > 1 && std::string_view(argv[1]) == "--no-git";
  using namespace std::chrono_literals;
  check(ozk::to_text(ozk::SyncState::RemindLater) == "remind-later", "to_text");
  check(ozk::retry_backoff(5) == 86400s, "retry_backoff");
  check(ozk::add_seconds_to_timestamp("2026-12-31T23:59:30Z", 60s) == "2027-01-01T00:00:30Z",
        "add_seconds_to_timestamp");
  check(ozk::trim_white_space("  x\n") == "x", "trim_white_space");
  check(lock_wait_as_before(ozk::PullLimits{}) == 535s &&
            lock_wait_as_before(ozk::PullLimits{.lock_wait = 10s}) == 10s,
        "PullLimits::lock_wait");
  check(ozk::to_text(ozk::Integration::FastForward) == "fast-forward", "to_text(Integration)");
  const ozk::SyncReport refused = ozk::sync_branch("-not-a-branch", ".");
  check(refused.failure && refused.failure->step == ozk::PullStep::Arguments &&
            refused.commands.empty(),
        "sync_branch");
  const ozk::GitResult version = ozk::run_git({"--version"}, std::nullopt, 30s);
  if (no_git) {
    check(!version.has_value() && version.error().is<ozk::SpawnFailed>(), "run_git");
  } else {
    check(version.has_value() && version->starts_with("git version"), "run_git");
  }
  if (failures == 0) {
    std::puts("consumer: ok");
  }
  return failures == 0 ? 0 : 1;
}
