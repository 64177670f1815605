#pragma once

// Keeps git from waiting for answers that nobody can give: the runner starts git in a
// process group of its own, which a terminal stops as soon as it reads from it, and every
// invocation has a time limit. prompts_posix.cpp or prompts_windows.cpp.

namespace ozk::cli {

// Sets GIT_TERMINAL_PROMPT=0 in the program's environment unless the user set it, so that a
// credential prompt fails at once with git's message. POSIX: when neither SSH_ASKPASS nor
// SSH_ASKPASS_REQUIRE is set, also makes ssh (OpenSSH 8.4 or later) ask a program that
// answers nothing instead of the terminal, so that a passphrase or host key question fails
// at once too; the user's ssh configuration is left as it is.
void turn_off_git_prompts();

}  // namespace ozk::cli
