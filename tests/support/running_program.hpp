#pragma once

// A program running as a child process of the test, for tests that signal it or watch it
// while it runs (POSIX only).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ozk::test {

// Starts args[0] with `args`, standard input from /dev/null and both outputs into
// `output`, in the test's environment with each "NAME=value" of `extra` in place of the
// variable of that name. Fails with FixtureFailure "cannot start {program}". Killed and
// reaped at the end unless wait_for_exit saw it exit.
class RunningProgram {
 public:
  RunningProgram(std::vector<std::string> args, const std::vector<std::string>& extra,
                 std::filesystem::path output);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  void signal(int number) const;
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The raw wait status once the program exited within `guard` (looked for every
  // `every`), else nullopt.
  std::optional<int> wait_for_exit(std::chrono::seconds guard,
                                   std::chrono::milliseconds every = std::chrono::milliseconds(20));

  // Both outputs so far, CR LF folded into LF.
  [[nodiscard]] std::string output() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace ozk::test
