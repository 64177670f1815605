#pragma once

// Keeps git and ssh from waiting for answers that nobody can give: the runner starts git in
// a process group of its own, which a terminal stops as soon as it reads from it, and a
// timer or cron has no terminal at all. prompts_posix.cpp or prompts_windows.cpp.

namespace ozk::cli {

// The askpass program that prepare_git_prompts gives ssh: it answers nothing and fails.
inline constexpr const char* kFailingAskpass = "false";

// Whether the program's standard input is the terminal that controls it, in the
// foreground, where a person may answer git's and ssh's questions (Windows: a console).
bool on_terminal();

// Unless git's process may read the terminal (`git_has_terminal`), makes every prompt of
// the program's gits fail at once, changing only what the person left unset:
// GIT_TERMINAL_PROMPT=0, so that a credential prompt fails with git's "terminal prompts
// disabled"; and, where the person has no SSH_ASKPASS of their own, SSH_ASKPASS naming a
// program that fails with SSH_ASKPASS_REQUIRE=force, so that ssh neither reads the terminal
// nor waits: an unknown host key ends with "Host key verification failed.", a key that
// needs its passphrase is skipped. core.sshCommand, GIT_SSH_COMMAND and ~/.ssh/config stay
// as the person set them. Call before any other thread starts.
void prepare_git_prompts(bool git_has_terminal);

}  // namespace ozk::cli
