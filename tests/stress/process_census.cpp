/*
 * Answers questions about live processes from /proc, waitpid and kill, keeping no state between
 * calls. The helpers turn an unreadable file into an empty string, so a process that vanishes
 * during a scan reads as state X with no environment instead of raising an error. The scan by
 * environment entry and the check for a gone process both rest on them.
 */
#include "process_census.hpp"

#include "common/store/file.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

namespace ozk::test {
namespace {

// The process id that a /proc entry is named by, nullopt for the other entries.
std::optional<pid_t> as_pid(std::string_view name) {
  pid_t pid = 0;
  const auto [rest, ec] =
      std::from_chars(std::to_address(name.begin()), std::to_address(name.end()), pid);
  // The whole name must be digits: "12ab" parses as 12 but leaves "ab", so it is refused.
  if (ec != std::errc{} || rest != std::to_address(name.end()))
    return std::nullopt;
  return pid;
}

// Empty when the process is gone or the file cannot be read.
std::string read_proc_file(const std::filesystem::path& file) {
  return detail::read_whole_file(file).value_or(std::string());
}

// The state letter of /proc/<pid>/stat, after the parenthesised command name.
char process_state(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain ')', so the last one counts: in "7 (a) b) S 1" it is at
  // index 7, and the state S at 9.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

bool environment_holds(pid_t pid, std::string_view entry) {
  const std::string environ = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest = environ;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // Whole entries are compared, so "A=1" does not match "A=10".
    if (rest.substr(0, end) == entry)
      return true;
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::size_t open_fd_count() {
  std::size_t count = 0;
  // The iterator's own descriptor is counted too, equally in every call, so differences between
  // two counts stay exact.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

bool has_no_children() {
  int status = 0;
  // With WNOHANG, 0 means that children still run and a positive id that one zombie was reaped;
  // both give false.
  const pid_t pid = ::waitpid(-1, &status, WNOHANG);
  return pid < 0 && errno == ECHILD;
}

std::vector<pid_t> processes_with_env_entry(std::string_view entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = as_pid(proc.path().filename().string());
    if (!pid || *pid == ::getpid() || process_state(*pid) == 'Z')
      continue;
    if (environment_holds(*pid, entry))
      found.push_back(*pid);
  }
  return found;
}

bool process_is_gone(pid_t pid) {
  // Signal 0 only probes; a zombie still accepts it, hence the state check below.
  if (::kill(pid, 0) != 0 && errno == ESRCH)
    return true;
  const char state = process_state(pid);
  return state == 'Z' || state == 'X';
}

bool process_is_gone_within(pid_t pid, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!process_is_gone(pid)) {
    // Tested after a failed check, so even a zero guard looks once.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  return true;
}

std::string unique_marker() {
  std::random_device device;
  return std::to_string(::getpid()) + "-" + std::to_string(device()) + std::to_string(device());
}

}  // namespace ozk::test
