#pragma once

// Where a helper thread runs: thread_placement_posix.cpp and thread_placement_windows.cpp.
//
// A thread woken on a processor of its own, which sat idle while the thread slept, runs only
// once that processor has woken up: on virtual machines a few hundred microseconds each time.
// A thread about to be woken by one that then waits for it (a join) is better woken on the
// waker's processor, where it runs the moment the waker blocks.

#include <thread>

namespace ozk::detail {

// Restricts `thread`, which must not have ended, to the processor the calling thread runs
// on. For a thread that has little left to do once woken: it is not undone. Failures are
// ignored; where the platform offers no such control it does nothing.
void move_to_current_processor(std::jthread& thread) noexcept;

}  // namespace ozk::detail
