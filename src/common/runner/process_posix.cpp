// POSIX children: posix_spawnp in a process group of their own, output read through
// close-on-exec pipes with poll, the group signalled at the time limit.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/base/posix_fd.hpp"
#include "common/runner/output_buffer.hpp"
#include "common/runner/process.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace ozk::detail {
namespace {

bool set_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// The child leads a new process group, so that the whole tree it starts can be signalled
// at once. It starts with no signal blocked and every disposition at its default: a caller
// that ignores SIGPIPE must not make git ignore it too.
class SpawnAttributes {
 public:
  SpawnAttributes() : ok_(::posix_spawnattr_init(&attributes_) == 0) {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    const auto flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    ok_ = ok_ && ::posix_spawnattr_setflags(&attributes_, static_cast<short>(flags)) == 0 &&
          ::posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
          ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  [[nodiscard]] const posix_spawnattr_t* get() const { return ok_ ? &attributes_ : nullptr; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// Keeps SIGPIPE from a write to a closed pipe away from the process without touching the
// process-wide disposition: the signal is blocked in this thread only, and one that the
// writes raised is taken off the pending set before the old mask returns.
class SigpipeShield {
 public:
  SigpipeShield() : was_pending_(is_pending()) {
    ::sigemptyset(&sigpipe_);
    ::sigaddset(&sigpipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &saved_mask_);
  }
  ~SigpipeShield() {
    if (!was_pending_ && is_pending()) {
      const timespec no_wait{};
      while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;

 private:
  [[nodiscard]] static bool is_pending() {
    sigset_t pending;
    ::sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t sigpipe_{};
  sigset_t saved_mask_{};
  bool was_pending_ = false;
};

// Once a stream turns out to be large, a larger pipe lets the child write on while the
// bytes already read are stored, and cuts the reads and wake-ups on both sides sixteenfold.
// Only then: the larger buffer counts against the user's limit of pipe memory.
void widen_pipe_for_bulk([[maybe_unused]] const UniqueFd& fd, std::size_t size_before,
                         std::size_t size_after) {
#ifdef F_SETPIPE_SZ
  constexpr std::size_t kBulk = std::size_t{1024} * 1024;
  if (size_before < kBulk && size_after >= kBulk) {
    ::fcntl(fd.get(), F_SETPIPE_SZ, static_cast<int>(kBulk));  // a hint; may be refused
  }
#else
  (void)size_before;
  (void)size_after;
#endif
}

// Reads whatever is there into `buffer`; closes `fd` at end of file.
std::optional<IoError> drain(UniqueFd& fd, OutputBuffer& buffer) {
  const std::span<char> room = buffer.writable();
  const ssize_t count = ::read(fd.get(), room.data(), room.size());
  if (count > 0) {
    const std::size_t size_before = buffer.size();
    buffer.commit(static_cast<std::size_t>(count));
    widen_pipe_for_bulk(fd, size_before, buffer.size());
  } else if (count == 0) {
    fd.reset();
  } else if (errno != EINTR && errno != EAGAIN) {
    return IoError::last_os_error();
  }
  return std::nullopt;
}

// Writes the next part of `input`; closes `fd` once all is written or the child stopped
// reading (EPIPE and other write errors are ignored).
void feed(UniqueFd& fd, std::string_view& input) {
  const ssize_t count = ::write(fd.get(), input.data(), input.size());
  if (count >= 0) {
    input.remove_prefix(static_cast<std::size_t>(count));
  } else if (errno != EINTR && errno != EAGAIN) {
    input = {};
  }
  if (input.empty()) {
    fd.reset();
  }
}

}  // namespace

struct ChildProcess::Impl {
  enum class State { running, exited, reaped_elsewhere };

  pid_t pid = -1;
  State state = State::running;
  UniqueFd input;
  UniqueFd out;
  UniqueFd err;
  // Made readable by force_stop: a process that left the group (setsid in a hook, say) can
  // still hold the output pipes, and collecting must not wait for it.
  Pipe abandon;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Reaping here, after the watcher was joined, is what keeps its signals from ever reaching
  // a recycled process id.
  ~Impl() {
    if (pid <= 0 || state == State::reaped_elsewhere) {
      return;
    }
    if (state == State::running) {
      ::kill(-pid, SIGKILL);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  std::optional<IoError> pump(std::string_view input_left, OutputBuffer& out_bytes,
                              OutputBuffer& err_bytes);
  nfds_t poll_set(std::array<pollfd, 4>& fds) const;
  std::optional<IoError> drain_ready(const std::array<pollfd, 4>& fds, OutputBuffer& out_bytes,
                                     OutputBuffer& err_bytes);
  std::expected<bool, IoError> wait_for_exit();
};

// What poll waits on: both outputs, the abandon pipe and, while input is left, the input.
// A closed descriptor (-1) is skipped by poll.
nfds_t ChildProcess::Impl::poll_set(std::array<pollfd, 4>& fds) const {
  fds = {pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0},
         pollfd{abandon.read.get(), POLLIN, 0}, pollfd{input.get(), POLLOUT, 0}};
  return input.is_open() ? 4 : 3;
}

// Reads from each output that poll found ready.
std::optional<IoError> ChildProcess::Impl::drain_ready(const std::array<pollfd, 4>& fds,
                                                       OutputBuffer& out_bytes,
                                                       OutputBuffer& err_bytes) {
  constexpr int kReady = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  if (out.is_open() && (fds[0].revents & kReady) != 0) {
    if (auto error = drain(out, out_bytes)) {
      return error;
    }
  }
  if (err.is_open() && (fds[1].revents & kReady) != 0) {
    return drain(err, err_bytes);
  }
  return std::nullopt;
}

// Moves input and both outputs until both outputs have ended.
std::optional<IoError> ChildProcess::Impl::pump(std::string_view input_left,
                                                OutputBuffer& out_bytes, OutputBuffer& err_bytes) {
  if (input_left.empty()) {
    input.reset();
  }
  while (out.is_open() || err.is_open()) {
    std::array<pollfd, 4> fds{};
    const nfds_t count = poll_set(fds);
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return IoError::last_os_error();
    }
    if (fds[2].revents != 0) {
      break;  // the output is discarded anyway: the call has timed out
    }
    if (auto error = drain_ready(fds, out_bytes, err_bytes)) {
      return error;
    }
    if (count == 4 && fds[3].revents != 0) {
      feed(input, input_left);
    }
  }
  input.reset();
  out.reset();
  err.reset();
  return std::nullopt;
}

// Waits for the exit without reaping, so that the process id stays reserved until the
// destructor; gives whether the child exited with code 0.
std::expected<bool, IoError> ChildProcess::Impl::wait_for_exit() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == ECHILD) {
      state = State::reaped_elsewhere;  // SIGCHLD ignored by the process, for instance
    }
    return std::unexpected(IoError::from_os_code(error));
  }
  state = State::exited;
  return info.si_code == CLD_EXITED && info.si_status == 0;
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& args,
                                                bool piped_input) {
  std::expected<Pipe, int> in = piped_input ? make_pipe() : Pipe{};
  std::expected<Pipe, int> out = make_pipe();
  std::expected<Pipe, int> err = make_pipe();
  std::expected<Pipe, int> abandon = make_pipe();
  if (!in || !out || !err || !abandon || (piped_input && !set_nonblocking(in->write))) {
    return std::nullopt;
  }
  FileActions actions;
  if (piped_input) {
    actions.dup_to(in->read.get(), STDIN_FILENO);
  } else {
    actions.null_device_to(STDIN_FILENO, O_RDONLY);
  }
  actions.dup_to(out->write.get(), STDOUT_FILENO);
  actions.dup_to(err->write.get(), STDERR_FILENO);
  const SpawnAttributes attributes;
  if (actions.get() == nullptr || attributes.get() == nullptr) {
    return std::nullopt;
  }

  // posix_spawnp takes the arguments as char*, though it does not write to them.
  std::string program = "git";
  std::vector<std::string> arguments = args;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(program.data());
  for (std::string& arg : arguments) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  if (::posix_spawnp(&impl->pid, "git", actions.get(), attributes.get(), argv.data(), environ) !=
      0) {
    impl->pid = -1;
    return std::nullopt;
  }
  // Also from this side: where posix_spawnp returns before the child has run, the group
  // must exist before the first signal to it. Fails harmlessly once the child has exec-ed.
  ::setpgid(impl->pid, impl->pid);
  impl->input = std::move(in->write);
  impl->out = std::move(out->read);
  impl->err = std::move(err->read);
  impl->abandon = std::move(*abandon);
  return ChildProcess(std::move(impl));
}

std::expected<ChildOutput, IoError> ChildProcess::collect(std::string_view input) {
  std::optional<SigpipeShield> shield;
  if (impl_->input.is_open()) {
    shield.emplace();
  }
  OutputBuffer out_bytes;
  OutputBuffer err_bytes;
  if (auto error = impl_->pump(input, out_bytes, err_bytes)) {
    return std::unexpected(std::move(*error));
  }
  shield.reset();
  const std::expected<bool, IoError> success = impl_->wait_for_exit();
  if (!success) {
    return std::unexpected(success.error());
  }
  return ChildOutput{*success, std::move(out_bytes), std::move(err_bytes)};
}

void ChildProcess::request_stop() const noexcept {
  ::kill(-impl_->pid, SIGTERM);
  // A member stopped by job control (reading the terminal from the background group, say)
  // acts on SIGTERM only once it runs again.
  ::kill(-impl_->pid, SIGCONT);
}

void ChildProcess::force_stop() const noexcept {
  ::kill(-impl_->pid, SIGKILL);
  // The pipe is empty and its read end open until the destructor: this neither blocks
  // nor raises SIGPIPE.
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(impl_->abandon.write.get(), &byte, 1);
}

void prefer_large_pages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the buffer qualify.
  constexpr std::size_t kLargePage = std::size_t{2} * 1024 * 1024;
  void* begin = data;
  std::size_t space = size;
  if (std::align(kLargePage, kLargePage, begin, space) != nullptr) {
    ::madvise(begin, space - (space % kLargePage), MADV_HUGEPAGE);
  }
#endif
}

}  // namespace ozk::detail
