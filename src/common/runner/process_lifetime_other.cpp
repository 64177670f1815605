/*
 * Fallbacks that make no system call and keep no state.
 */
#include "common/runner/process_lifetime.hpp"

namespace ozk::detail {

int open_exit_handle(pid_t /*pid*/) noexcept {
  // As a pollfd's descriptor, poll skips this negative value.
  return -1;
}

void release_inherited_memory() noexcept {}

}  // namespace ozk::detail
