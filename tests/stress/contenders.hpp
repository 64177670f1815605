#pragma once

// Starting ozk_contender (contender.cpp) as child processes that run at the same time:
// posix_spawn without a shell, waited for with waitpid.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace ozk::test {

// A started contender: its id, and pipes to its standard input and from its standard output
// when asked for.
struct Contender {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts the contender with `args`. Its standard error goes to `stderr_file`; its standard
// input and output are pipes when `with_pipes`, else the null device. The environment
// (OZK_HOME among it) is inherited. Throws std::runtime_error when it cannot start.
inline Contender start_contender(const std::vector<std::string>& args,
                                 const std::filesystem::path& stderr_file,
                                 bool with_pipes = false) {
  std::vector<std::string> words{OZK_CONTENDER};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  std::array<int, 2> to_child{-1, -1};
  std::array<int, 2> from_child{-1, -1};
  if (with_pipes &&
      (::pipe2(to_child.data(), O_CLOEXEC) != 0 || ::pipe2(from_child.data(), O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_pipes) {
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Contender started;
  const int error = ::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (with_pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    started.stdin_fd = to_child[1];
    started.stdout_fd = from_child[0];
  }
  if (error != 0)
    throw std::runtime_error("cannot start " + std::string(OZK_CONTENDER));
  return started;
}

// The exit code, or nullopt when the contender was ended by a signal. Closes its pipes.
inline std::optional<int> wait_for(Contender& contender) {
  for (int* fd : {&contender.stdin_fd, &contender.stdout_fd}) {
    if (*fd >= 0)
      ::close(*fd);
    *fd = -1;
  }
  int status = 0;
  if (::waitpid(contender.pid, &status, 0) != contender.pid)
    throw std::runtime_error("waitpid failed");
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// Reads the contender's standard output up to the line "held\n" or its end; whether the
// line came.
inline bool reports_held(const Contender& contender) {
  std::string seen;
  char byte = 0;
  while (seen != "held\n" && ::read(contender.stdout_fd, &byte, 1) == 1)
    seen += byte;
  return seen == "held\n";
}

}  // namespace ozk::test
