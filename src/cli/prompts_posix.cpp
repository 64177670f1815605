#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/prompts.hpp"

namespace ozk::cli {
namespace {

// Called before the program starts a thread. 0: a value the person set stays.
void set_unless_set(const char* name, const char* value) {
  ::setenv(name, value, 0);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

// Standard input is the controlling terminal and the program's group has it in the
// foreground: a job in the background would hand git no terminal. Asked once: the answer
// decides both the environment and how the runs use git.
bool on_terminal() {
  static const bool answer = ::isatty(STDIN_FILENO) == 1 &&
                             ::tcgetsid(STDIN_FILENO) == ::getsid(0) &&
                             ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
  return answer;
}

void prepare_git_prompts(bool git_has_terminal) {
  if (git_has_terminal) {
    return;
  }
  set_unless_set("GIT_TERMINAL_PROMPT", "0");
  // ssh runs the askpass program without a shell; git, which takes SSH_ASKPASS for its own
  // prompts too, then falls back to the disabled terminal prompt.
  if (std::getenv("SSH_ASKPASS") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
    set_unless_set("SSH_ASKPASS", kFailingAskpass);
    set_unless_set("SSH_ASKPASS_REQUIRE", "force");
  }
}

}  // namespace ozk::cli
