#pragma once

// What the tests against the servers of remote_servers.hpp share: a repository of its own
// on the server for each test, clones that reach it as a writer or a reader, the program
// run with the client's environment and a home directory of the test's, and the record it
// left.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "remote_servers.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {

namespace fs = std::filesystem;

// Fixed identities and dates, so that the commit ids that texts are compared around never
// change; none of the person's git configuration (a credential helper would answer for the
// server) and none of their prompt settings.
inline const Environment kClientBase = {{"GIT_AUTHOR_DATE", "2026-03-02T12:00:00Z"},
                                        {"GIT_COMMITTER_DATE", "2026-03-02T12:00:00Z"},
                                        {"GIT_AUTHOR_NAME", std::string(kFixtureName)},
                                        {"GIT_AUTHOR_EMAIL", std::string(kFixtureEmail)},
                                        {"GIT_COMMITTER_NAME", std::string(kFixtureName)},
                                        {"GIT_COMMITTER_EMAIL", std::string(kFixtureEmail)},
                                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                        {"GIT_CONFIG_NOSYSTEM", "1"},
                                        {"GIT_TERMINAL_PROMPT", std::nullopt},
                                        {"GIT_ASKPASS", std::nullopt},
                                        {"SSH_ASKPASS", std::nullopt},
                                        {"SSH_ASKPASS_REQUIRE", std::nullopt}};
// Far above what any case needs: a prompt that waited would end with this limit's words.
inline constexpr std::string_view kGenerousTimeout = "30";

inline Environment joined(Environment first, const Environment& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

inline ChildResult run(const std::string& program, const std::vector<std::string>& args,
                       const Environment& environment) {
  ChildOptions options;
  options.environment = environment;
  auto result = run_child(program, args, options);
  if (!result)
    throw FixtureFailure("cannot start " + program);
  return *std::move(result);
}

// Every line between line feeds: git_stdout trims the last one.
inline std::string lines_text(const std::string& text) {
  return "\n" + text + "\n";
}

class RemoteTest : public testing::Test {
 public:
  // Skips the test where the server of `transport` cannot start (a test body that calls it
  // then returns when IsSkipped()).
  void start(Transport transport) {
    transport_ = transport;
    if (!git_available())
      GTEST_SKIP() << "git not on PATH";
    if (const std::optional<std::string> why = servers().unavailable(transport))
      GTEST_SKIP() << to_text(transport) << " server cannot start here: " << *why;
  }

  static RemoteServers& servers() { return remote_servers(); }
  [[nodiscard]] Transport transport() const { return transport_; }

  // A repository of its own for each test, seeded with one note.
  std::string new_remote(std::string_view stem = "notes") {
    // The servers, and so their repositories, serve every test of the program.
    static int repos_made = 0;
    const std::string name = std::string(stem) + std::to_string(++repos_made);
    bare_ = servers().new_repo(name);
    const fs::path seeder = temp_.path() / ("seeder-" + name);
    git_ok(temp_.path(), {"init", "-q", "-b", "main", path_to_text(seeder)});
    overwrite_file(seeder / "notes.md", "# notes\n");
    git_ok(seeder, {"add", "-A"});
    git_in(seeder, {"commit", "-q", "-m", "the notes"});
    git_ok(seeder, {"push", "-q", path_to_text(bare_), "main"});
    return name;
  }

  [[nodiscard]] Environment client(Access access = Access::writer,
                                   const std::optional<fs::path>& known_hosts = {}) const {
    return joined(
        joined(kClientBase, servers().client_environment(transport(), access, known_hosts)),
        {{"OZK_HOME", path_to_text(temp_.path() / "home")}});
  }

  void git_in(const fs::path& dir, const std::vector<std::string>& args,
              const Environment& environment = {}) const {
    std::vector<std::string> full = {"-C", path_to_text(dir)};
    full.insert(full.end(), args.begin(), args.end());
    const ChildResult result = run("git", full, joined(client(), environment));
    if (!result.success())
      throw FixtureFailure("git " + format_args(args) + " failed: " + result.stderr_bytes);
  }

  // A clone of the remote `name` as `access` reaches it, with the fixture's identity.
  fs::path clone(const std::string& name, std::string_view as, Access access = Access::writer) {
    const fs::path dir = temp_.path() / as;
    const ChildResult result =
        run("git", {"clone", "-q", servers().url(transport(), name, access), path_to_text(dir)},
            client(access));
    if (!result.success())
      throw FixtureFailure("clone failed: " + result.stderr_bytes);
    git_ok(dir, {"config", "user.name", std::string(kFixtureName)});
    git_ok(dir, {"config", "user.email", std::string(kFixtureEmail)});
    return dir;
  }

  [[nodiscard]] ChildResult ozk_sync(const std::vector<std::string>& args,
                                     const Environment& environment) const {
    return run(OZK_SYNC_PROGRAM, args, environment);
  }

  [[nodiscard]] ChildResult sync(const fs::path& dir, const Environment& environment,
                                 std::string_view timeout = kGenerousTimeout) const {
    return ozk_sync(
        {"sync", "main", "-C", path_to_text(dir), "-q", "--timeout", std::string(timeout)},
        environment);
  }

  void set_origin(const fs::path& dir, const std::string& url) const {
    git_ok(dir, {"remote", "set-url", "origin", url});
  }

  [[nodiscard]] std::string remote_file(const std::string& file) const {
    return git_stdout(bare_, {"show", "refs/heads/main:" + file});
  }

  [[nodiscard]] const fs::path& remote_repo() const { return bare_; }
  [[nodiscard]] const fs::path& scratch() const { return temp_.path(); }

  [[nodiscard]] SyncSettings record() const {
    const HomeOverride home(temp_.path() / "home");
    return load_sync_settings();
  }

 private:
  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  fs::path bare_;
  Transport transport_ = Transport::ssh;
};

inline void append(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

inline std::string transport_name(const testing::TestParamInfo<Transport>& info) {
  return std::string(to_text(info.param));
}

}  // namespace ozk::test
