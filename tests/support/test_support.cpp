/*
 * Implements the guards and small helpers that the test fixtures build on, with separate
 * environment code for Windows and POSIX. The guards save or create something in the constructor
 * and undo it in the destructor, where errors are swallowed because a destructor must not throw.
 * Changing the environment is safe only under serial_lock, which the caller takes; set_env does
 * not take it. The last helper forks a child that gives up its privileges and sends its result
 * back through a pipe.
 */
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include "common/base/utf16.hpp"
#include "common/base/windows_env.hpp"
#else
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#endif

namespace ozk::test {

#ifdef _WIN32
std::optional<std::string> get_env(const std::string& name) {
  const std::optional<std::wstring> value = detail::read_wide_env(detail::to_wide(name));
  if (!value)
    return std::nullopt;
  return detail::from_wide_lossy(*value);
}

void set_env(const std::string& name, std::optional<std::string_view> value) {
  const std::wstring wname = detail::to_wide(name);
  const std::wstring wvalue = value ? detail::to_wide(*value) : std::wstring();
  // A null pointer removes the variable, while a `value` that is present but empty sets it to an
  // empty text.
  if (!SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr)) {
    throw std::runtime_error("cannot set environment variable " + name);
  }
}
#else
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer that getenv
  // gave.
  return std::string(value);
}

// Tests change the environment only while they hold serial_lock(), and no thread of theirs
// reads it meanwhile.
void set_env(const std::string& name, std::optional<std::string_view> value) {
  // NOLINTBEGIN(concurrency-mt-unsafe): see above
  const int rc =
      value ? ::setenv(name.c_str(), std::string(*value).c_str(), 1) : ::unsetenv(name.c_str());
  // NOLINTEND(concurrency-mt-unsafe)
  if (rc != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set " + name);
  }
}
#endif

// `name` has been moved from by the time saved_ is set, so saved_ must read name_, which relies on
// name_ being declared first. The old value is taken before set_env overwrites it.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string_view> value)
    : name_(std::move(name)), saved_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  try {
    set_env(name_, saved_);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
  }
}

TempDir::TempDir() {
  // The counter keeps names apart within this process, the random number keeps them apart from
  // those of other processes.
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    const auto name = "ozk-test-" + std::to_string(device()) + "-" + std::to_string(counter++);
    // git's messages quote paths, and "404" anywhere in them marks a missing remote
    // (is_remote_404): a path that held it by chance would change what a test sees.
    if (name.find("404") != std::string::npos)
      continue;
    std::error_code ec;
    // For a directory that exists already this gives false without an error, so a directory of
    // someone else is never taken over and another name is tried.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
    // A real error ends the search at once, since another name would not help. Mere collisions are
    // retried until `attempt` reaches 101.
    if (ec || attempt > 100) {
      throw std::filesystem::filesystem_error(
          "cannot create a temporary directory", base / name,
          ec ? ec : std::make_error_code(std::errc::file_exists));
    }
  }
}

#ifdef _WIN32
namespace {
// Windows refuses to delete a read-only file, and git makes its object files read-only.
void clear_read_only_attributes(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const DWORD attributes = GetFileAttributesW(it->path().c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the read-only test, so it is ruled
    // out first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      SetFileAttributesW(it->path().c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
}
}  // namespace
#endif

TempDir::~TempDir() {
  std::error_code ignored;
#ifdef _WIN32
  clear_read_only_attributes(path_);
#endif
  std::filesystem::remove_all(path_, ignored);
}

void overwrite_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after the close, which writes out the buffered bytes and can fail itself.
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

void make_git_directory(const std::filesystem::path& dir) {
  // This also creates `dir`, which must exist before HEAD is written, as opening a stream creates
  // no directories.
  std::filesystem::create_directories(dir / "objects");
  std::filesystem::create_directories(dir / "refs");
  overwrite_file(dir / "HEAD", "ref: refs/heads/main\n");
}

std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(path_to_text(entry.path().filename()));
  }
  // A directory is listed in no specified order; sorting lets tests compare the list with a fixed
  // one.
  std::ranges::sort(names);
  return names;
}

std::unique_lock<std::mutex> serial_lock(std::string_view key) {
  static std::mutex registry_mutex;
  // A std::map never moves its elements, so the address of a mutex stays valid while other keys
  // are added. No entry is ever erased.
  static std::map<std::string, std::mutex, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    // The registry is held only for the lookup. Waiting for `lock` inside this block would also
    // stop threads that ask for other keys. The mutexes are not recursive: a thread must not ask
    // for a key it already holds, and a TestWorkspace holds the default one.
    const std::lock_guard guard(registry_mutex);
    lock = &locks[std::string(key)];
  }
  return std::unique_lock(*lock);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds guard,
                std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  // `done` is asked before the deadline is looked at, so it runs at least once even with a guard
  // of 0, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

#ifndef _WIN32
std::string run_as_nobody(const std::function<std::string()>& action) {
  constexpr gid_t kNobody = 65534;
  std::array<int, 2> pipe_ends{};
  if (::pipe(pipe_ends.data()) != 0) {
    return "skip: no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // The user is changed last, because without root's rights the process could no longer change
    // its groups.
    const std::string outcome =
        ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0
            ? "skip: cannot become the user nobody"
            : action();
    // The child leaves through _exit, which runs no exit handlers and no destructors; its copies
    // of the parent's guards would otherwise remove directories that the parent still uses.
    static_cast<void>(::write(pipe_ends[1], outcome.data(), outcome.size()));
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string outcome;
  std::array<char, 256> chunk{};
  // The loop ends when no write end is open any more, which is why the parent closed its own
  // first. Reading comes before waitpid, as a child with more text than the pipe holds would block
  // and never exit.
  for (ssize_t got = 0; (got = ::read(pipe_ends[0], chunk.data(), chunk.size())) > 0;) {
    outcome.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  // After a failed fork `child` is -1 and there is nothing to wait for.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return "the child did not finish: " + outcome;
  }
  return outcome;
}
#endif

}  // namespace ozk::test
