#include "common/runner/process_lifetime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace ozk::detail {

int open_exit_handle(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;  // pidfds are close-on-exec
#else
  static_cast<void>(pid);
  return -1;
#endif
}

namespace {

// A sanitizer's shadow and bookkeeping are anonymous memory that its code, which runs in
// every call, still needs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  [[nodiscard]] bool holds(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address);  // NOLINT
    return begin <= at && at < end;
  }
};

std::uintptr_t hex(std::string_view& rest) {
  std::uintptr_t value = 0;
  for (; !rest.empty(); rest.remove_prefix(1)) {
    const char c = rest.front();
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    if (digit < 0)
      break;
    value = (value << 4U) | static_cast<std::uintptr_t>(digit);
  }
  return value;
}

// A line of /proc/self/maps: "begin-end perms offset dev inode [path]". Only large private
// writable memory without a file (the heap, other threads' stacks, allocator arenas, large
// allocations) is given up: a file's private pages (relocated data) would lose what was
// written to them, and the small anonymous ones hold the C library's early allocations, the
// main thread's own data among them.
constexpr std::uintptr_t kLargeMapping = std::uintptr_t{1} << 20U;

void release_if_anonymous(std::string_view line, const Range& keep_stack, const void* keep_thread,
                          const void* keep_static) {
  std::string_view rest = line;
  Range range;
  range.begin = hex(rest);
  if (rest.empty() || rest.front() != '-')
    return;
  rest.remove_prefix(1);
  range.end = hex(rest);
  if (rest.size() < 6 || rest.substr(1, 4) != "rw-p")
    return;
  // The inode field is 0 for memory without a file; the path, if any, follows it.
  std::size_t fields = 0;
  std::size_t at = 5;
  while (at < rest.size() && fields < 4) {
    while (at < rest.size() && rest[at] == ' ')
      ++at;
    const std::size_t start = at;
    while (at < rest.size() && rest[at] != ' ')
      ++at;
    if (++fields == 4 && rest.substr(start, at - start) != "0")
      return;
  }
  while (at < rest.size() && rest[at] == ' ')
    ++at;
  const std::string_view name = rest.substr(at);
  if ((!name.empty() && name != "[heap]") || range.end - range.begin < kLargeMapping ||
      range.holds(keep_thread) || range.holds(keep_static) ||
      (range.begin < keep_stack.end && keep_stack.begin < range.end))
    return;
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  ::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED);
}

}  // namespace

void release_inherited_memory() noexcept {
  if constexpr (kSanitized) {
    return;
  }
  // The stack in use lies around this frame; the thread's own data (errno among it) around
  // the thread pointer.
  const char here = 0;
  constexpr std::uintptr_t kStackKept = std::uintptr_t{1} << 20U;
  const auto at = reinterpret_cast<std::uintptr_t>(&here);  // NOLINT
  const Range stack{at > kStackKept ? at - kStackKept : 0, at + kStackKept};
  static const char static_data = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  std::array<char, 8192> buffer{};
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);  // NOLINT
    if (got <= 0)
      break;
    held += static_cast<std::size_t>(got);
    std::string_view text(buffer.data(), held);
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      release_if_anonymous(text.substr(0, end), stack, __builtin_thread_pointer(), &static_data);
      text.remove_prefix(end + 1);
    }
    // The rest of a line that did not fit waits for the next read.
    const std::size_t left = text.size();
    for (std::size_t i = 0; i < left; ++i)
      buffer.at(i) = text[i];
    held = left == buffer.size() ? 0 : left;
  }
  ::close(fd);
}

}  // namespace ozk::detail
