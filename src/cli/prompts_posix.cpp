#include <cstdlib>

#include "cli/prompts.hpp"

namespace ozk::cli {

void turn_off_git_prompts() {
  ::setenv("GIT_TERMINAL_PROMPT", "0", 0);
  if (std::getenv("SSH_ASKPASS") == nullptr && std::getenv("SSH_ASKPASS_REQUIRE") == nullptr) {
    // "force": ssh asks the program even with a terminal at hand; `false` answers nothing.
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 0);
    ::setenv("SSH_ASKPASS", "false", 0);
  }
}

}  // namespace ozk::cli
