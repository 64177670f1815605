#include "loopback_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace ozk::test {
namespace {

// Bounds how late a stop request is noticed while waiting; 100 polls of 50 ms give a silent client
// about 5 seconds.
constexpr int kPollMs = 50;
// Polls of a connection before its request counts as lost: a client that sends nothing
// must not keep the server from its next connection for long.
constexpr int kRequestPolls = 100;

}  // namespace

// Copy elision of the factories' prvalue: the thread starts on the object's final address.
LoopbackServer::LoopbackServer(std::optional<std::string> response)
    : response_(std::move(response)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // sin_port stays 0, so the system picks a free port, which getsockname then reports.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    if (listener_ >= 0) {
      ::close(listener_);
    }
    throw std::system_error(error, std::generic_category(), "loopback server");
  }
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](const std::stop_token& stop) { accept_until(stop); });
}

LoopbackServer::~LoopbackServer() {
  thread_.request_stop();
  thread_.join();
  for (const int fd : held_) {
    ::close(fd);
  }
  ::close(listener_);
}

void LoopbackServer::accept_until(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, kPollMs) <= 0) {
      continue;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ++connections_;
    if (response_) {
      answer(fd, stop);
      ::close(fd);
    } else {
      held_.push_back(fd);
    }
  }
}

void LoopbackServer::answer(int fd, const std::stop_token& stop) const {
  std::string request;
  std::array<char, 4096> buffer{};
  for (int polls = 0; polls < kRequestPolls && !stop.stop_requested(); ++polls) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kPollMs) <= 0) {
      continue;
    }
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count <= 0) {
      return;
    }
    // The blank line may arrive split over two reads, so the search covers all bytes received so
    // far.
    request.append(buffer.data(), static_cast<std::size_t>(count));
    if (request.find("\r\n\r\n") != std::string::npos) {
      [[maybe_unused]] const ssize_t written =
          ::send(fd, response_->data(), response_->size(), MSG_NOSIGNAL);
      return;
    }
  }
}

}  // namespace ozk::test
