#pragma once

// Counting the reads of files in one directory with inotify (Linux): every read of a file
// opens it for reading only, and closing that descriptor is an IN_CLOSE_NOWRITE event.

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "sync_fixtures.hpp"

namespace ozk::test {

// Watches a directory for files closed after reading only. The kernel queues the event at
// the close itself, so every read is queued by the time the reader returns. It merges an
// event into an identical one queued just before, which would make two reads in a row one:
// the opens are watched too, so that the closes never follow each other directly.
class ReadCounter {
 public:
  explicit ReadCounter(const std::filesystem::path& dir)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      throw FixtureFailure("inotify: " + std::generic_category().message(errno));
    }
  }
  ReadCounter(const ReadCounter&) = delete;
  ReadCounter& operator=(const ReadCounter&) = delete;
  ~ReadCounter() { ::close(fd_); }

  // The reads of the file `name` in the directory since the last call.
  [[nodiscard]] int reads_of(std::string_view name) const {
    int reads = 0;
    alignas(inotify_event) std::array<char, std::size_t{64} * 1024> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN) {
          throw FixtureFailure("inotify read: " + std::generic_category().message(errno));
        }
        return reads;
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const std::string_view event_name(buffer.data() + at + sizeof event);
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          throw FixtureFailure("inotify queue overflow");
        }
        reads +=
            (event.mask & IN_CLOSE_NOWRITE) != 0 && event.len > 0 && event_name == name ? 1 : 0;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

 private:
  int fd_;
};

}  // namespace ozk::test
