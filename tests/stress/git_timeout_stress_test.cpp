// Time limits against real git operations that hang: a fetch from an HTTP server that
// accepts connections and never answers (git's transport runs as git-remote-http, a child
// of git), and a commit whose pre-commit hook sleeps (git runs it through a shell). Each
// must give Timeout soon after its limit, leave no process of the operation behind and
// leave no index.lock.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/git.hpp"
#include "common/text.hpp"
#include "process_census.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 1s;
// A run whose limit passed before git got to the hanging part is repeated with a limit four
// times as long, up to this one.
constexpr auto kLongestLimit = 16s;
// How long the operations would hang on their own: the hook sleeps this long and the server
// never answers. A call that returns before it did not wait for them, however slow the
// machine (the longest limit and the grace period before SIGKILL stay far below it).
constexpr auto kHang = 60s;

// Listens on a free port of 127.0.0.1, accepts every connection and never answers.
class SilentServer {
 public:
  SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(listener_);
      throw std::system_error(error, std::generic_category(), "silent server");
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](const std::stop_token& stop) { accept_until(stop); });
  }
  ~SilentServer() {
    thread_.request_stop();
    thread_.join();
    for (const int fd : accepted_)
      ::close(fd);
    ::close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void accept_until(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0)
        continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted_.push_back(fd);  // kept open, never read or written
        ++connections_;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

class GitTimeoutStress : public testing::Test {
 protected:
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir dir_;
  // Everything the operation starts inherits this entry, which finds survivors.
  const std::string mark_ = "OZK_STRESS_MARK=" + test::unique_marker();
  test::ScopedEnv marker_{"OZK_STRESS_MARK", mark_.substr(mark_.find('=') + 1)};
  // No proxy and no user or system configuration may redirect or slow git.
  test::ScopedEnv no_proxy_{"http_proxy", std::nullopt};
  test::ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  test::ScopedEnv no_global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test::ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};

  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
  }

  // Runs git and requires Timeout within the bound and no survivor.
  void expect_cut_off(const std::vector<std::string>& args, std::chrono::seconds limit = kLimit) {
    const auto begin = Clock::now();
    const GitResult result = run_git(args, std::nullopt, limit);
    const auto took = Clock::now() - begin;
    ASSERT_FALSE(result) << "git succeeded: " << *result;
    EXPECT_TRUE(result.error().is<Timeout>()) << debug_string(result.error());
    // In order: not before the limit, and before the operation would have ended by itself.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, kHang) << "the call waited for the hanging operation";
    EXPECT_EQ(test::processes_with_env_entry(mark_), std::vector<pid_t>{})
        << "processes of the operation survived it";
    EXPECT_TRUE(test::has_no_children());
  }
};

TEST_F(GitTimeoutStress, FetchFromServerThatNeverAnswersTimesOut) {
  const SilentServer server;
  const auto repo = dir_.path() / "repo.git";
  test::init_bare_repo(repo);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/remote.git";

  for (auto limit = kLimit; server.connections() == 0 && limit <= kLongestLimit; limit *= 4)
    expect_cut_off({"-C", path_to_text(repo), "fetch", url, "main"}, limit);
  EXPECT_GE(server.connections(), 1) << "git's HTTP transport never connected";
}

TEST_F(GitTimeoutStress, CommitWithSleepingPreCommitHookTimesOut) {
  const auto remote = dir_.path() / "remote.git";
  const auto work = dir_.path() / "work";
  test::init_bare_repo(remote);
  test::clone_repo(remote, work);
  const auto hook = work / ".git" / "hooks" / "pre-commit";
  std::filesystem::create_directories(hook.parent_path());
  test::overwrite_file(hook, "#!/bin/sh\nsleep " + std::to_string(kHang.count()) + "\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  test::overwrite_file(work / "file.txt", "content\n");
  test::git_ok(work, {"add", "file.txt"});

  expect_cut_off({"-C", path_to_text(work), "commit", "-m", "never made"});
  EXPECT_FALSE(std::filesystem::exists(work / ".git" / "index.lock"));
}

}  // namespace
}  // namespace ozk
