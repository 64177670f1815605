// The sync and the pull against real servers on 127.0.0.1, an OpenSSH server and an https
// server running git http-backend (remote_servers.hpp), the program run as a child process
// without a terminal: three laptops syncing through each, the pull's main paths, and every
// refusal told apart with the server's own lines, the record keeping "failing" for a
// repository that is not there alone. No prompt may wait: each case runs with a time limit
// far above what it needs, so that a wait would show as that limit's message.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "remote_servers.hpp"
#include "remote_test.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

class RemoteSync : public RemoteTest, public testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// Three laptops append to the same note and write new ones, two of them syncing at once;
// once they are done, every line is at the remote's tip once and every laptop is there.
TEST_P(RemoteSync, ThreeLaptopsEndWithEveryLineAtTheTip) {
  const std::string name = new_remote();
  std::array<fs::path, 3> laptops;
  std::array<Environment, 3> homes;
  for (std::size_t i = 0; i < laptops.size(); ++i) {
    laptops[i] = clone(name, "laptop" + std::to_string(i));
    homes[i] =
        joined(client(), {{"OZK_HOME", path_to_text(scratch() / ("home" + std::to_string(i)))}});
  }
  std::vector<std::string> written;
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < laptops.size(); ++i) {
      const std::string line = "laptop " + std::to_string(i) + " round " + std::to_string(round);
      append(laptops[i] / "notes.md", line);
      append(laptops[i] / ("laptop" + std::to_string(i) + ".md"), line);
      written.push_back(line);
    }
    std::array<ChildResult, 2> together;
    {
      std::jthread first([&] { together[0] = sync(laptops[0], homes[0]); });
      together[1] = sync(laptops[1], homes[1]);
    }
    for (const ChildResult& result : together)
      EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
    const ChildResult third = sync(laptops[2], homes[2]);
    EXPECT_EQ(third.exit_code, 0) << third.stderr_bytes;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < laptops.size(); ++i) {
      const ChildResult result = sync(laptops[i], homes[i]);
      ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
    }
  }
  const std::string notes = lines_text(remote_file("notes.md"));
  const std::string tip = git_stdout(remote_repo(), {"rev-parse", "refs/heads/main"});
  for (const std::string& line : written) {
    const std::string wanted = "\n" + line + "\n";
    EXPECT_NE(notes.find(wanted), std::string::npos) << line << " not in" << notes;
    EXPECT_EQ(notes.find(wanted), notes.rfind(wanted)) << line << " twice";
  }
  for (const fs::path& laptop : laptops) {
    EXPECT_EQ(git_stdout(laptop, {"rev-parse", "HEAD"}), tip);
    EXPECT_EQ(git_stdout(laptop, {"status", "--porcelain"}), "");
  }
}

// The pull brings origin's commits in, stashes the local edit and replays the local commit.
TEST_P(RemoteSync, PullBringsOriginsCommitsStashesEditsAndKeepsLocalCommits) {
  const std::string name = new_remote();
  const fs::path other = clone(name, "other");
  const fs::path mine = clone(name, "mine");
  overwrite_file(other / "theirs.md", "from the other laptop\n");
  git_in(other, {"add", "-A"});
  git_in(other, {"commit", "-q", "-m", "theirs"});
  git_in(other, {"push", "-q", "origin", "main"});
  overwrite_file(mine / "mine.md", "committed here\n");
  git_in(mine, {"add", "-A"});
  git_in(mine, {"commit", "-q", "-m", "mine"});
  append(mine / "notes.md", "an edit not committed");

  const ChildResult result = ozk_sync(
      {"pull", "main", "-C", path_to_text(mine), "--timeout", std::string(kGenerousTimeout)},
      client());
  ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_TRUE(result.stdout_bytes.starts_with("pulled origin/main: updated "))
      << result.stdout_bytes;
  EXPECT_NE(result.stdout_bytes.find("local changes stashed as stash@{0}"), std::string::npos);
  EXPECT_EQ(read_text_normalized(mine / "theirs.md"), "from the other laptop\n");
  EXPECT_EQ(git_stdout(mine, {"log", "-1", "--format=%s"}), "mine");
  EXPECT_EQ(git_stdout(mine, {"rev-parse", "HEAD~1"}),
            git_stdout(remote_repo(), {"rev-parse", "refs/heads/main"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteSync, testing::Values(Transport::ssh, Transport::https),
                         transport_name);

// One refusal: how the working copy meets the server, and what the sync must say and record.
struct Refusal {
  std::string name;
  std::optional<Transport> only;  // nullopt: both servers
  // What the case changes before the sync (origin's URL, a hook of the server), and the
  // client's environment for the sync.
  std::function<Environment(RemoteTest& test, const fs::path& dir, const std::string& name)>
      arrange;
  std::vector<std::string> said;  // parts of standard error, in this order
  std::string reason_start;       // of last_failure_reason
  bool failing = false;           // whether scheduled syncs stay off
  std::string_view timeout = kGenerousTimeout;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) {
  return out << refusal.name;
}

Environment with_hook(RemoteTest& test, std::string_view script) {
  install_pre_receive_hook(test.remote_repo(), script);
  return test.client();
}

// Origin at the server's URL for `access`; the client's environment the default one.
Environment with_origin_access(RemoteTest& test, const fs::path& dir, const std::string& name,
                               Access access) {
  test.set_origin(dir, RemoteTest::servers().url(test.transport(), name, access));
  return test.client();
}

const std::vector<Refusal> kRefusals = {
    {.name = "not_found",
     .only = std::nullopt,
     .arrange =
         [](RemoteTest& test, const fs::path& dir, const std::string&) {
           test.set_origin(dir, RemoteTest::servers().url(test.transport(), "missing"));
           return test.client();
         },
     .said = {"fetch failed: the server has no such repository", "sync state is now \"failing\""},
     .reason_start = "remote-404",
     .failing = true},
    {.name = "read_only",
     .only = std::nullopt,
     .arrange =
         [](RemoteTest& test, const fs::path& dir, const std::string& name) {
           test.set_origin(dir, RemoteTest::servers().url(test.transport(), name, Access::reader));
           return test.client(Access::reader);
         },
     .said = {"push failed: the server refused the access: this user or key may not push to "
              "the repository",
              "may read but not write"},
     .reason_start = "nonzero: "},
    {.name = "protected_branch",
     .only = std::nullopt,
     .arrange =
         [](RemoteTest& test, const fs::path&, const std::string&) {
           return with_hook(test,
                            "echo 'refs/heads/main is a protected branch: push to a branch of "
                            "your own' >&2\nexit 1\n");
         },
     .said = {"push failed: the server protects the branch against this push",
              "  remote: refs/heads/main is a protected branch: push to a branch of your own",
              "(pre-receive hook declined)"},
     .reason_start = "nonzero: "},
    {.name = "hook_saying_404",
     .only = std::nullopt,
     .arrange =
         [](RemoteTest& test, const fs::path&, const std::string&) {
           return with_hook(test, "echo 'commit 5404c1e is not signed' >&2\nexit 1\n");
         },
     .said = {"push failed: a hook of the server refused the push",
              "  remote: commit 5404c1e is not signed"},
     .reason_start = "nonzero: "},
    {.name = "time_limit",
     .only = std::nullopt,
     .arrange =
         [](RemoteTest& test, const fs::path& dir, const std::string&) {
           RemoteTest::servers().new_repo("slow-notes");
           test.set_origin(dir, RemoteTest::servers().url(test.transport(), "slow-notes"));
           return test.client();
         },
     .said = {"fetch failed: git did not finish within the time limit of 1 s"},
     .reason_start = "timeout",
     .timeout = "1"},
    {.name = "unknown_host_key",
     .only = Transport::ssh,
     .arrange =
         [](RemoteTest& test, const fs::path&, const std::string&) {
           const fs::path known_hosts = test.scratch() / "known_hosts_of_nobody";
           overwrite_file(known_hosts, "");
           return test.client(Access::writer, known_hosts);
         },
     .said = {"fetch failed: ssh cannot verify the server's host key",
              "connect once on a terminal: git -C ", "  Host key verification failed."},
     .reason_start = "nonzero: "},
    {.name = "passphrase_without_agent",
     .only = Transport::ssh,
     .arrange = [](RemoteTest& test, const fs::path&,
                   const std::string&) { return test.client(Access::passphrase_key); },
     .said = {"fetch failed: the server refused the ssh key, or the key needs its passphrase "
              "and no agent holds it; add the key to the agent (ssh-add)",
              "Permission denied (publickey)"},
     .reason_start = "nonzero: "},
    {.name = "no_credentials",
     .only = Transport::https,
     .arrange =
         [](RemoteTest& test, const fs::path& dir, const std::string& name) {
           return with_origin_access(test, dir, name, Access::no_credentials);
         },
     .said = {"fetch failed: the server asks for a user name and password, and no credential "
              "helper gives them; configure one",
              "  fatal: could not read Username for"},
     .reason_start = "nonzero: "},
    {.name = "wrong_password",
     .only = Transport::https,
     .arrange =
         [](RemoteTest& test, const fs::path& dir, const std::string& name) {
           return with_origin_access(test, dir, name, Access::wrong_password);
         },
     .said = {"fetch failed: the server refused the user name or password",
              "  fatal: Authentication failed for"},
     .reason_start = "nonzero: "},
};

class RemoteRefusals : public RemoteTest,
                       public testing::WithParamInterface<std::tuple<Transport, Refusal>> {
 protected:
  void SetUp() override { start(std::get<0>(GetParam())); }
};

// Each case with each server it applies to.
std::vector<std::tuple<Transport, Refusal>> refusal_cases() {
  std::vector<std::tuple<Transport, Refusal>> cases;
  for (const Transport transport : {Transport::ssh, Transport::https}) {
    for (const Refusal& refusal : kRefusals) {
      if (!refusal.only || *refusal.only == transport)
        cases.emplace_back(transport, refusal);
    }
  }
  return cases;
}

// A local edit is committed, then the exchange with the server fails at once, told as it
// happened, and only a missing repository keeps scheduled syncs off.
TEST_P(RemoteRefusals, AreToldApartAndRecorded) {
  const Refusal& refusal = std::get<1>(GetParam());
  const std::string name = new_remote();
  const fs::path dir = clone(name, "laptop");
  append(dir / "notes.md", "a line of this laptop");
  const Environment environment = refusal.arrange(*this, dir, name);

  const ChildResult result = sync(dir, environment, refusal.timeout);
  EXPECT_EQ(result.exit_code, 1) << result.stderr_bytes;
  std::size_t from = 0;
  for (const std::string& part : refusal.said) {
    const std::size_t at = result.stderr_bytes.find(part, from);
    ASSERT_NE(at, std::string::npos) << "'" << part << "' not in, or out of order:\n"
                                     << result.stderr_bytes;
    from = at + part.size();
  }
  const SyncSettings stored = record();
  EXPECT_TRUE(stored.last_failure_reason.value_or("").starts_with(refusal.reason_start))
      << stored.last_failure_reason.value_or("(none)");
  EXPECT_EQ(stored.state == SyncState::Failing, refusal.failing);
}

std::string refusal_name(const testing::TestParamInfo<std::tuple<Transport, Refusal>>& info) {
  return std::string(to_text(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteRefusals, testing::ValuesIn(refusal_cases()), refusal_name);

}  // namespace
}  // namespace ozk::test
