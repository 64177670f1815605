// Linux: sched_getcpu and the thread's affinity mask. Other POSIX systems get the no-op.

#include <pthread.h>
#include <sched.h>

#include <cstddef>

#include "common/runner/thread_placement.hpp"

namespace ozk::detail {

#if defined(__linux__)

void move_to_current_processor(std::jthread& thread) noexcept {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) {
    return;
  }
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(static_cast<std::size_t>(cpu), &only);
  ::pthread_setaffinity_np(thread.native_handle(), sizeof only, &only);
}

#else

void move_to_current_processor(std::jthread& /*thread*/) noexcept {}

#endif

}  // namespace ozk::detail
