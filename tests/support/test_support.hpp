#pragma once

// Guards shared by the tests: environment variables, temporary directories and the
// process-wide serial-test lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ozk::test {

// Sets (or, with nullopt, removes) an environment variable for the guard's lifetime and
// puts back exactly what was there before, also a value that is not valid text.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string_view> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;  // raw bytes on POSIX, UTF-8 on Windows
};

// The raw value of an environment variable (bytes on POSIX, UTF-8 on Windows).
std::optional<std::string> get_env(const std::string& name);
// Sets or removes an environment variable; throws std::runtime_error on failure.
void set_env(const std::string& name, std::optional<std::string_view> value);

// A new, uniquely named directory in the system's temporary directory (TMPDIR is
// honoured), removed with everything in it when the guard ends; removal errors are
// ignored. Throws std::filesystem::filesystem_error when it cannot be created.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` as the file's whole content, creating or replacing it.
// Throws std::runtime_error when the file cannot be written.
void overwrite_file(const std::filesystem::path& path, std::string_view bytes);

// The names of a directory's entries, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

// Makes `dir` the least that git takes for a git directory, without running git: HEAD naming
// refs/heads/main, and empty "objects" and "refs" directories.
void make_git_directory(const std::filesystem::path& dir);

// Holds the process-wide lock named `key` for the guard's lifetime, so that tests that
// change the environment or the settings file run one at a time.
[[nodiscard]] std::unique_lock<std::mutex> serial_lock(std::string_view key = "");

// Polls `done` every `every` until it holds or `guard` passes; gives whether it held. The
// guard only bounds a test that would otherwise hang: it is never what a verdict rests on.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds guard,
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

#ifndef _WIN32
// Sets the process's file mode creation mask for the guard's lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Runs `action` in a child process (forked, so only for code that a fork may run) that has
// become the user nobody of the group nogroup (65534, no supplementary groups), and returns
// the text that the action gives; "skip: <reason>" when the child cannot become that user,
// "the child did not finish: ..." when it ends without exiting.
std::string run_as_nobody(const std::function<std::string()>& action);
#endif

}  // namespace ozk::test
