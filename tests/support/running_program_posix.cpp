/*
 * Spawns a program whose two outputs share one file, then lets a test signal it, poll for its end
 * and read that file while it still runs. The constructor stores the child's pid, through which
 * the other methods reach it. Once waitpid has collected the child, reaped_ keeps the destructor
 * from touching a pid that the system may have given to another process.
 */
#include "running_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace ozk::test {
namespace {

// The pointers lead into the strings themselves, so `texts` must stay alive and unchanged while
// the result is in use. The closing null is how posix_spawn finds the end of the argument and
// environment lists.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// `extra` first, then each entry of the process's environment that `extra` does not set:
// a variable given twice would take whichever entry the program's libc finds first.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> environment = extra;
  const auto overridden = [&](std::string_view entry) {
    // The name keeps its "=", so that an extra "PATHX=1" does not displace the inherited
    // "PATH=/bin".
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::ranges::any_of(extra,
                               [&](const std::string& set) { return set.starts_with(name); });
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {  // NOLINT: the C interface
    if (!overridden(*entry))
      environment.emplace_back(*entry);
  }
  return environment;
}

}  // namespace

RunningProgram::RunningProgram(std::vector<std::string> args, const std::vector<std::string>& extra,
                               std::filesystem::path output)
    : output_(std::move(output)) {
  std::vector<std::string> environment = environment_with(extra);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const std::string output_text = path_to_text(output_);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_text.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn does not search PATH, so args[0] must be a path. The two pointer vectors are
  // temporaries that live until the call returns.
  const int spawned = ::posix_spawn(&pid_, args.front().c_str(), &actions, nullptr,
                                    pointers(args).data(), pointers(environment).data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw FixtureFailure("cannot start " + args.front());
}

RunningProgram::~RunningProgram() {
  // SIGKILL cannot be caught or ignored, so the blocking waitpid after it comes to an end and
  // leaves no zombie.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void RunningProgram::signal(int number) const {
  ::kill(pid_, number);
}

std::optional<int> RunningProgram::wait_for_exit(std::chrono::seconds guard,
                                                 std::chrono::milliseconds every) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it ended; only then is
  // `status` filled in.
  reaped_ = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, guard, every);
  return reaped_ ? std::optional<int>(status) : std::nullopt;
}

std::string RunningProgram::output() const {
  return read_text_normalized(output_);
}

}  // namespace ozk::test
