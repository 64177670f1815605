// POSIX: posix_spawnp, pipes read with poll, waitpid.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "child_process.hpp"
#include "common/base/posix_fd.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace ozk::test {
namespace {

using detail::FileActions;
using detail::make_pipe;
using detail::Pipe;
using detail::UniqueFd;

using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

bool is_overridden(std::string_view entry, const Overrides& overrides) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::ranges::any_of(overrides, [name](const auto& item) { return item.first == name; });
}

std::vector<std::string> child_environment(const Overrides& overrides) {
  std::vector<std::string> entries;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): environ ends with null
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_overridden(*entry, overrides))
      entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value)
      entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> result;
  result.reserve(items.size() + 1);
  for (std::string& item : items)
    result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

struct Streams {
  Pipe out;
  Pipe err;
};

// The child's standard streams; the errno of the first failure.
int plan_streams(const ChildOptions& options, FileActions& actions, Streams& streams) {
  int rc = options.inherit_stdin ? 0 : actions.null_device_to(STDIN_FILENO, O_RDONLY);
  if (rc != 0)
    return rc;
  if (!options.capture_output) {
    rc = actions.null_device_to(STDOUT_FILENO, O_WRONLY);
    return rc != 0 ? rc : actions.null_device_to(STDERR_FILENO, O_WRONLY);
  }
  const std::array<std::pair<Pipe*, int>, 2> targets{
      {{&streams.out, STDOUT_FILENO}, {&streams.err, STDERR_FILENO}}};
  for (const auto& [pipe, target] : targets) {
    auto made = make_pipe();
    if (!made)
      return made.error();
    *pipe = std::move(*made);
    rc = actions.dup_to(pipe->write.get(), target);
    if (rc != 0)
      return rc;
  }
  return 0;
}

// One read from a pipe that poll found ready: appends what came, closes the pipe at its
// end. Returns 0 or the errno of a failure.
int read_some(UniqueFd& pipe, std::string& bytes, std::span<char> buffer) {
  const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
  if (got > 0) {
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  } else if (got == 0) {
    pipe.reset();
  } else if (errno != EINTR && errno != EAGAIN) {
    return errno;
  }
  return 0;
}

// Reads both pipes to their ends at the same time, so that a child that fills one of
// them while nobody reads it cannot block. Returns 0 or the errno of a failure.
int drain(UniqueFd& out, UniqueFd& err, ChildResult& result) {
  std::array<char, 65536> buffer{};
  while (out.is_open() || err.is_open()) {
    // A closed pipe (-1) is skipped by poll.
    std::array<pollfd, 2> polled{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (polled[0].revents != 0) {
      if (const int rc = read_some(out, result.stdout_bytes, buffer); rc != 0)
        return rc;
    }
    if (polled[1].revents != 0) {
      if (const int rc = read_some(err, result.stderr_bytes, buffer); rc != 0)
        return rc;
    }
  }
  return 0;
}

int wait_for_exit(pid_t pid, ChildResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return errno;
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const char* search_path = std::getenv("PATH");
  std::string_view rest = search_path != nullptr ? search_path : "";
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry stands for the current directory.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<ChildResult, IoError> run_child(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const ChildOptions& options) {
  FileActions actions;
  Streams streams;
  if (const int rc = plan_streams(options, actions, streams); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  if (options.working_directory) {
    if (const int rc = actions.change_directory_to(options.working_directory->c_str()); rc != 0) {
      return std::unexpected(IoError::from_errno(rc));
    }
  }
  std::vector<std::string> argv_items{program};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_items);
  std::vector<std::string> env_items;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    env_items = child_environment(options.environment);
    envp = pointers(env_items);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(),
                                envp.empty() ? environ : envp.data());
  if (rc != 0)
    return std::unexpected(IoError::from_errno(rc));
  streams.out.write.reset();
  streams.err.write.reset();

  ChildResult result;
  const int drain_error = drain(streams.out.read, streams.err.read, result);
  // Closing the read ends first lets a child that is still writing end on a broken pipe.
  streams.out.read.reset();
  streams.err.read.reset();
  const int wait_error = wait_for_exit(pid, result);
  if (drain_error != 0 || wait_error != 0) {
    throw std::system_error(drain_error != 0 ? drain_error : wait_error, std::generic_category(),
                            "collecting " + program);
  }
  return result;
}

}  // namespace ozk::test
