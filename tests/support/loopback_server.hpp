#pragma once

// A TCP server on a free port of 127.0.0.1 for tests of git's network transports (POSIX).
// One thread accepts connections until the server is destroyed and either keeps them open
// without a word or answers each HTTP request with a fixed response.

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ozk::test {

class LoopbackServer {
 public:
  // Accepts every connection and never reads or writes: a client waits forever.
  static LoopbackServer silent() { return LoopbackServer(std::nullopt); }
  // Reads each request's head and answers with `response` (a whole HTTP response, sent
  // as it is), then closes the connection.
  static LoopbackServer answering(std::string response) {
    return LoopbackServer(std::move(response));
  }

  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  LoopbackServer(LoopbackServer&&) = delete;
  LoopbackServer& operator=(LoopbackServer&&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Connections accepted so far.
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  explicit LoopbackServer(std::optional<std::string> response);
  void accept_until(const std::stop_token& stop);
  void answer(int fd, const std::stop_token& stop) const;

  std::optional<std::string> response_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

}  // namespace ozk::test
