/*
 * Runs git from PATH with standard input on /dev/null and drains both pipes in one poll loop
 * before reaping the child, so neither pipe can fill up and stall it. Standard output is counted
 * even when it is dropped, while standard error is read and discarded. bare_run passes on just the
 * count and leaves out the exit result.
 */
#include "bare_spawn.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace ozk::bench {

BareOutcome bare_spawn(const std::vector<std::string>& args, Keep keep) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  // Close-on-exec drops the original pipe ends in the child; the dup2 copies on 1 and 2 don't
  // carry the flag and survive the exec.
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawnp takes the arguments as char*; it does not write to them.
  std::string program = "git";
  std::vector<std::string> arguments = args;
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : arguments)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0)
    throw std::runtime_error("posix_spawnp");

  std::string kept;
  std::size_t total = 0;
  std::array<char, std::size_t{64} * 1024> buffer{};
  std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  // Ends only because the parent closed its own write ends above; with one still open, poll would
  // wait forever.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0)
      continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0)
        continue;
      const ssize_t count = ::read(fd.fd, buffer.data(), buffer.size());
      if (count <= 0) {
        ::close(fd.fd);
        // poll ignores a negative descriptor and sets its revents to 0, so the other pipe carries
        // on alone.
        fd.fd = -1;
      } else if (&fd == fds.data()) {
        total += static_cast<std::size_t>(count);
        if (keep == Keep::everything)
          kept.append(buffer.data(), static_cast<std::size_t>(count));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(kept.data());
  return {total, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::size_t bare_run(const std::vector<std::string>& args, Keep keep) {
  return bare_spawn(args, keep).out_bytes;
}

}  // namespace ozk::bench
