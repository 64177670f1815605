#include <cstdlib>

#include "cli/prompts.hpp"

namespace ozk::cli {

void turn_off_git_prompts() {
  ::setenv("GIT_TERMINAL_PROMPT", "0", 0);  // 0: a value the user set stays
}

}  // namespace ozk::cli
