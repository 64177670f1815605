#include <cstdlib>

#include "cli/prompts.hpp"

namespace ozk::cli {

void turn_off_git_prompts() {
  // Called before the program starts a thread. 0: a value the user set stays.
  ::setenv("GIT_TERMINAL_PROMPT", "0", 0);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace ozk::cli
