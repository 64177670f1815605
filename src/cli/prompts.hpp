#pragma once

// Keeps git from waiting for answers that nobody can give: the runner starts git in a
// process group of its own, which a terminal stops as soon as it reads from it, and every
// invocation has a time limit. prompts_posix.cpp or prompts_windows.cpp.

namespace ozk::cli {

// Sets GIT_TERMINAL_PROMPT=0 in the program's environment unless the user set it, so that a
// credential prompt fails at once with git's message. Call before any other thread starts.
//
// ssh's own questions (a key's passphrase, an unknown host key) are left alone: ssh reads
// them from the terminal itself, and the ways to make it fail instead all override the
// user's choices (GIT_SSH_COMMAND replaces core.sshCommand; SSH_ASKPASS is also where git
// looks for a credential helper, whose failure would then be the message shown).
void turn_off_git_prompts();

}  // namespace ozk::cli
