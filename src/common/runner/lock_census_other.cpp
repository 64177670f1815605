// Without /proc there is nothing to read: no lock file is noted, none removed.

#include <signal.h>

#include <cerrno>

#include "common/runner/lock_census.hpp"

namespace ozk::detail {

void LockCensus::take(pid_t /*group*/, long /*stop_wait_nanoseconds*/) noexcept {}

void LockCensus::remove_left_locks() const noexcept {}

// A zombie counts here: nothing tells it apart from a running process.
bool group_has_members(pid_t group) noexcept {
  return ::kill(-group, 0) == 0 || errno == EPERM;
}

}  // namespace ozk::detail
