/*
 * Builds git repositories for tests by running git as a child process and turning failures into
 * exceptions. Most helpers go through git_output, which collects the exit code and both outputs,
 * and then through require_success, which throws with git's own error text. commit_file draws its
 * dates from a counter shared by the whole process, so the order of commits decides their ids. The
 * workspace at the end ties the lock, the temporary directory and the home variable together, and
 * depends on the order in which they are set up and released.
 */
#include "sync_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "child_process.hpp"
#include "common/error.hpp"
#include "common/store/env.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeVariable = "OZK_HOME";

// The variable's value when it is valid Unicode text (strictly converted on Windows).
std::optional<std::string> env_text(const std::string& name) {
  auto value = detail::read_env(name);
  if (!value)
    return std::nullopt;
  return *std::move(value);
}

// The path as text; a path that is not valid Unicode cannot be handed to git unchanged.
std::string path_text(const fs::path& path) {
  std::string text = path_to_text(path);
  // The text is converted back and compared, because a lossy conversion would name another path
  // and git would then work in the wrong place.
  if (text_to_path(text).native() != path.native()) {
    throw FixtureFailure("path is not valid Unicode text: " + text);
  }
  return text;
}

[[noreturn]] void fail_with_io_error(const IoError& error) {
  throw FixtureFailure(display_text(error));
}

// Starts git with exactly `args`; `what` names the command in the spawn failure.
FixtureOutput run_git_process(const GitArgs& args, std::string_view what,
                              const ChildOptions& options = {}) {
  // Only a git that could not be run throws here. A non-zero exit is passed on in exit_code, since
  // some callers, such as refs_are_files and init_bare_repo, take it as an answer.
  auto result = run_child("git", args, options);
  if (!result) {
    throw FixtureFailure(std::string(what) + " spawn failed: " + display_text(result.error()));
  }
  return FixtureOutput{result->exit_code, std::move(result->stdout_bytes),
                       std::move(result->stderr_bytes)};
}

// Each commit a second after the one before, from the same start in every test program: a
// test's commit ids come out the same at every run, so that no id that a text or a record
// is compared around holds something by chance ("404", say).
ChildOptions fixed_commit_dates() {
  constexpr long long kStart = 1767225600;  // 2026-01-01T00:00:00Z
  // The first commit of the process gets 1767225600, the second 1767225601, and so on. A commit
  // added or moved earlier in the same process therefore changes the dates, and so the ids, of
  // those after it.
  static std::atomic<long long> commits{0};
  const std::string date = std::to_string(kStart + commits++) + " +0000";
  ChildOptions options;
  // Both dates are set because git hashes both into the commit's id.
  options.environment = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
  return options;
}

std::string stderr_text(const FixtureOutput& output) {
  return decode_utf8_lossy(output.stderr_bytes);
}

void require_success(const fs::path& dir, const GitArgs& args, const FixtureOutput& output) {
  if (output.success())
    return;
  throw FixtureFailure("git " + format_args(args) + " failed in " + path_to_text(dir) + ": " +
                       stderr_text(output));
}

void write_file(const fs::path& path, std::string_view content) {
  // A stream reports only that it failed, not why. Clearing errno first means that a value found
  // after the failure does not stem from an earlier, unrelated call.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes what is still buffered, so an error such as a full disk may show only here;
  // the state is tested again afterwards.
  if (out)
    out.close();
  if (!out) {
    const int code = errno;
    fail_with_io_error(
        code != 0 ? IoError::from_errno(code)
                  : IoError::other(IoErrorKind::Other, "cannot write " + path_to_text(path)));
  }
}

}  // namespace

bool git_available() {
  try {
    ChildOptions quiet;
    quiet.inherit_stdin = true;
    quiet.capture_output = false;
    // A git that cannot be started gives an empty result or an exception; both count as not
    // available.
    const auto result = run_child("git", {"--version"}, quiet);
    return result && result->success();
  } catch (const std::exception&) {
    return false;
  }
}

FixtureOutput git_output(const fs::path& dir, const GitArgs& args) {
  // "-C" is an option of git itself and must stand before the subcommand in `args`.
  GitArgs full{"-C", path_text(dir)};
  full.insert(full.end(), args.begin(), args.end());
  return run_git_process(full, "git");
}

void git_ok(const fs::path& dir, const GitArgs& args) {
  require_success(dir, args, git_output(dir, args));
}

std::string git_stdout(const fs::path& dir, const GitArgs& args) {
  const FixtureOutput output = git_output(dir, args);
  require_success(dir, args, output);
  return std::string(trim_white_space(decode_utf8_lossy(output.stdout_bytes)));
}

void init_bare_repo(const fs::path& path) {
  std::error_code ec;
  // A directory that exists already is no error here.
  fs::create_directories(path, ec);
  if (ec)
    fail_with_io_error(IoError::from_error_code(ec));
  const std::string text = path_text(path);
  // Any failure of the first call leads to the second one, not just an unknown option. When both
  // fail, the message shows the error of the second.
  if (run_git_process({"init", "--bare", "--initial-branch=main", text}, "git init --bare")
          .success()) {
    return;
  }
  // Older git has no --initial-branch; its default initial branch is kept as it is.
  const FixtureOutput fallback =
      run_git_process({"init", "--bare", text}, "git init --bare (no flag)");
  if (!fallback.success())
    throw FixtureFailure("git init --bare failed: " + stderr_text(fallback));
}

void clone_repo(const fs::path& source, const fs::path& destination) {
  const FixtureOutput output =
      run_git_process({"clone", path_text(source), path_text(destination)}, "git clone");
  if (!output.success())
    throw FixtureFailure("git clone failed: " + stderr_text(output));
  git_ok(destination, {"config", "user.email", std::string(kFixtureEmail)});
  git_ok(destination, {"config", "user.name", std::string(kFixtureName)});
}

std::string commit_file(const fs::path& dir, std::string_view file_name, std::string_view content,
                        std::string_view message) {
  write_file(dir / text_to_path(file_name), content);
  git_ok(dir, {"add", std::string(file_name)});
  // The identity is given on the command line, so this also works in a repository that clone_repo
  // did not set up. If nothing is staged, for instance because `content` equals what is already
  // committed, git exits with an error and this throws.
  const FixtureOutput commit = run_git_process(
      {"-C", path_text(dir), "-c", "user.email=" + std::string(kFixtureEmail), "-c",
       "user.name=" + std::string(kFixtureName), "commit", "-m", std::string(message)},
      "git", fixed_commit_dates());
  if (!commit.success()) {
    throw FixtureFailure("git commit failed in " + path_to_text(dir) + ": " + stderr_text(commit));
  }
  return git_stdout(dir, {"rev-parse", "--short", "HEAD"});
}

SeededRemote make_remote_and_clones(const fs::path& remote, const fs::path& seed,
                                    const fs::path& work, std::string_view notes) {
  return make_remote_and_clones(remote, seed, work, "notes.txt", notes);
}

SeededRemote make_remote_and_clones(const fs::path& remote, const fs::path& seed,
                                    const fs::path& work, std::string_view file,
                                    std::string_view content) {
  init_bare_repo(remote);
  // The remote is still empty at this clone. `work` is cloned only after the push, so that it
  // starts with the first commit.
  clone_repo(remote, seed);
  SeededRemote made;
  made.first_commit = commit_file(seed, file, content, "first");
  // The branch is asked for, not assumed to be "main", as init_bare_repo may have fallen back to
  // git's default.
  made.branch = current_branch(seed);
  git_ok(seed, {"push", "-q", "origin", made.branch});
  clone_repo(remote, work);
  return made;
}

bool refs_are_files(const fs::path& dir) {
  const FixtureOutput format = git_output(dir, {"config", "--get", "extensions.refStorage"});
  // `git config --get` exits with an error when the key is not set, which means the default
  // storage in files. The trim removes the line end that git prints after the value.
  return !format.success() || trim_white_space(format.stdout_bytes) == "files";
}

std::string current_branch(const fs::path& dir) {
  // On a detached HEAD symbolic-ref fails, and so this throws.
  return git_stdout(dir, {"symbolic-ref", "--short", "HEAD"});
}

std::string read_text_normalized(const fs::path& path) {
  const std::optional<std::string> bytes = detail::read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes))
    return {};
  return normalize_line_ends(*bytes);
}

std::string normalize_line_ends(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Only a CR directly before an LF is dropped, and the result is not scanned again: "\r\r\n"
    // becomes "\r\n".
    const bool cr_of_crlf = bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
    if (!cr_of_crlf)
      text += bytes[i];
  }
  return text;
}

std::string format_args(const GitArgs& args) {
  std::string text = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0)
      text += ", ";
    text += '"';
    for (const char c : args[i]) {
      // The argument a"b is shown as "a\"b", so that the end of each argument stays clear in a
      // message.
      if (c == '"' || c == '\\')
        text += '\\';
      text += c;
    }
    text += '"';
  }
  text += ']';
  return text;
}

// The earlier value is read before the variable changes. If the path cannot be converted, the
// constructor throws with the variable untouched.
HomeOverride::HomeOverride(const fs::path& home) : earlier_(env_text(kHomeVariable)) {
  set_env(kHomeVariable, path_text(home));
}

HomeOverride::~HomeOverride() {
  try {
    set_env(kHomeVariable, earlier_);
  } catch (const std::exception& error) {
    // An exception leaving a destructor would end the whole test program, so the failure is
    // recorded against the running test.
    ADD_FAILURE() << "cannot restore " << kHomeVariable << ": " << error.what();
  }
}

namespace {

// Gives the path back so that the directory can be made inside an initializer list, before
// HomeOverride points at it.
fs::path created_directory(fs::path dir) {
  fs::create_directories(dir);
  return dir;
}

}  // namespace

// Members are set up in the order of their declaration: lock, directory, variable. They are
// released in reverse, so the variable is restored and the directory removed while the lock is
// still held. Reordering the members in the class would break this.
TestWorkspace::TestWorkspace()
    : lock_(serial_lock()), home_override_(created_directory(temp_.path() / "home")) {}

}  // namespace ozk::test
