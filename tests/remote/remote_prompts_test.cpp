// On a terminal, the questions of ssh and git reach the person and take the answer: the
// program runs in tmux against the servers of remote_servers.hpp, a test types what a
// person would (yes to an unknown host key, a key's passphrase, a user name and password),
// and the sync goes through. Without a terminal the same questions end the sync at once
// (remote_sync_test.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote_test.hpp"
#include "tmux_session.hpp"

namespace ozk::test {
namespace {

using namespace std::chrono_literals;

// Generous guards for a loaded machine, above the sync's own limits.
constexpr auto kPromptGuard = 30s;
constexpr auto kExitGuard = 90s;

// A question and the answer typed to it.
struct Exchange {
  std::string question;
  std::string answer;
};

class RemotePrompts : public RemoteTest {
 protected:
  void SetUp() override {
    if (!find_on_path("tmux"))
      GTEST_SKIP() << "tmux not on PATH: the test needs a real terminal";
  }

  // `env` runs the program: it removes variables as well as it sets them, and tmux's own
  // server may have been started with the person's environment.
  static std::vector<std::string> command(const Environment& environment,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> line = {"env"};
    for (const auto& [name, value] : environment) {
      if (!value)
        line.insert(line.end(), {"-u", name});
    }
    for (const auto& [name, value] : environment) {
      if (value)
        line.push_back(name + "=" + *value);
    }
    line.emplace_back(OZK_SYNC_PROGRAM);
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }

  // Syncs `dir` in a terminal, answering each question as it shows, and expects success.
  void sync_answering(const fs::path& dir, const Environment& environment,
                      const std::vector<Exchange>& exchanges) {
    TmuxSession session(scratch(), {},
                        command(environment, {"sync", "main", "-C", path_to_text(dir), "--timeout",
                                              std::string(kGenerousTimeout)}));
    std::size_t asked = 0;
    for (const Exchange& exchange : exchanges) {
      ASSERT_TRUE(wait_until(
          [&] {
            const std::string screen = session.screen();
            return screen.find(exchange.question, asked) != std::string::npos ||
                   session.exit_status().has_value();
          },
          kPromptGuard))
          << "no question '" << exchange.question << "': " << session.screen();
      const std::string screen = session.screen();
      ASSERT_FALSE(session.exit_status().has_value()) << "ended unasked: " << screen;
      asked = screen.find(exchange.question, asked) + exchange.question.size();
      session.send_keys(exchange.answer);
      session.send_keys("Enter");
    }
    std::optional<int> status;
    ASSERT_TRUE(
        wait_until([&] { return (status = session.exit_status()).has_value(); }, kExitGuard))
        << "the sync did not end: " << session.screen();
    const std::string screen = session.screen();
    EXPECT_EQ(status, 0) << screen;
    EXPECT_NE(screen.find("pushed to origin/main"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("time limit"), std::string::npos) << screen;
  }
};

TEST_F(RemotePrompts, AnUnknownHostKeyIsAcceptedAndAKeysPassphraseTaken) {
  start(Transport::ssh);
  if (IsSkipped())
    return;
  const std::string name = new_remote();
  const fs::path dir = clone(name, "laptop");
  append(dir / "notes.md", "written on a terminal");
  const fs::path known_hosts = scratch() / "known_hosts_of_the_laptop";
  overwrite_file(known_hosts, "");

  sync_answering(dir, client(Access::passphrase_key, known_hosts),
                 {{"Are you sure you want to continue connecting", "yes"},
                  {"Enter passphrase for key", std::string(RemoteServers::kPassphrase)},
                  // The push connects anew, and no agent keeps the key.
                  {"Enter passphrase for key", std::string(RemoteServers::kPassphrase)}});

  EXPECT_NE(read_text_normalized(known_hosts).find("[127.0.0.1]:"), std::string::npos)
      << "the host key was not remembered";
  EXPECT_NE(remote_file("notes.md").find("written on a terminal"), std::string::npos);
}

TEST_F(RemotePrompts, AUserNameAndPasswordAreTaken) {
  start(Transport::https);
  if (IsSkipped())
    return;
  const std::string name = new_remote();
  const fs::path dir = clone(name, "laptop");
  set_origin(dir, servers().url(Transport::https, name, Access::no_credentials));
  append(dir / "notes.md", "written on a terminal");

  sync_answering(
      dir, client(),
      {{"Username for 'https://127.0.0.1:", "writer"},
       {"Password for 'https://writer@127.0.0.1:", std::string(RemoteServers::kWriterPassword)},
       // No credential helper keeps them for the push.
       {"Username for 'https://127.0.0.1:", "writer"},
       {"Password for 'https://writer@127.0.0.1:", std::string(RemoteServers::kWriterPassword)}});

  EXPECT_NE(remote_file("notes.md").find("written on a terminal"), std::string::npos);
}

}  // namespace
}  // namespace ozk::test
