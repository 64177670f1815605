// Windows: no placement. Its scheduler readies a woken thread on the thread's ideal or last
// processor by rules of its own, and the wake-up cost that placement removes on Linux has
// not been measured there.

#include "common/runner/thread_placement.hpp"

namespace ozk::detail {

void move_to_current_processor(std::jthread& /*thread*/) noexcept {}

}  // namespace ozk::detail
