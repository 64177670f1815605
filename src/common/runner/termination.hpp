#pragma once

// Whether terminate_running_git was called: waits that are not git runs (the file locks)
// read it to give up as promptly as a run that is ended.

namespace ozk::detail {

// Sticky once set; safe from any thread.
bool termination_requested() noexcept;

}  // namespace ozk::detail
