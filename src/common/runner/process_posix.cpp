// POSIX children: git started by vfork (spawn_posix.cpp) in a process group of its own, told
// to the watchdog (watchdog_posix.cpp), output read through close-on-exec pipes with poll,
// the group stopped at the time limit.
//
// The watchdog is why git ends with the program. A git that ran on after its program was
// killed (SIGKILL, the OOM killer) would go on changing the working copy: a stash's reset
// overwriting what the user writes next, a rebase that the next pull finds "stuck" and
// aborts while it runs. The direct child alone would not do: git stash runs git clean and
// git reset --hard as processes of their own, hence the group.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/posix_fd.hpp"
#include "common/runner/lock_census.hpp"
#include "common/runner/output_buffer.hpp"
#include "common/runner/process.hpp"
#include "common/runner/spawn_posix.hpp"
#include "common/runner/terminal_loan_posix.hpp"
#include "common/runner/watchdog_posix.hpp"

namespace ozk::detail {
namespace {

bool set_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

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

// Whether git runs: the status pipe closed without a byte.
bool git_started(const UniqueFd& status) {
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(status.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return got == 0;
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
  // Held from git's start until collect has seen it exit; destroyed after the reaping below.
  std::optional<TerminalLoan> terminal;
  int end_signal = 0;        // the signal that ended the child, if one did
  bool interrupted = false;  // SIGINT or SIGQUIT ended it while it had the terminal
  // Taken by request_stop, in the watcher's thread; read here after the watcher was joined.
  std::unique_ptr<LockCensus> census;
  std::chrono::steady_clock::time_point stop_requested;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Reaping here, after the watcher was joined, is what keeps its signals from ever reaching
  // a recycled process id.
  ~Impl() {
    if (pid <= 0) {
      return;
    }
    if (state != State::reaped_elsewhere) {
      if (state == State::running) {
        ::kill(-pid, SIGKILL);
      }
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      finish_stop();
    }
    watchdog::forget_group(pid);
  }

  std::optional<IoError> pump(std::string_view input_left, OutputBuffer& out_bytes,
                              OutputBuffer& err_bytes);
  nfds_t poll_set(std::array<pollfd, 4>& fds) const;
  std::optional<IoError> drain_ready(const std::array<pollfd, 4>& fds, OutputBuffer& out_bytes,
                                     OutputBuffer& err_bytes);
  std::expected<int, IoError> wait_for_exit();
  void take_terminal_back();
  void finish_stop() const noexcept;
};

namespace {

// Until no process of `group` is left or `deadline` has passed; whether none is. The
// first looks follow each other closely: a git that obeys SIGTERM has usually ended with
// everything it started by the time collect returns. After the reaping the group's number
// is free once the group is empty; pids are handed out in turn up to pid_max, so it is not
// reused within this wait.
bool wait_until_group_ends(pid_t group, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::microseconds(20);
  while (group_has_members(group)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2'000));
  }
  return true;
}

}  // namespace

// After a stop: the lock files that the census found are removed once the whole group has
// ended, within the grace; what is still there then is killed first.
void ChildProcess::Impl::finish_stop() const noexcept {
  if (!census) {
    return;
  }
  bool ended = wait_until_group_ends(pid, stop_requested + kStopGrace);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ended = wait_until_group_ends(pid, std::chrono::steady_clock::now() + kStopGrace);
  }
  if (ended) {
    census->remove_left_locks();
  }
}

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
std::expected<int, IoError> ChildProcess::Impl::wait_for_exit() {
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
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    end_signal = info.si_status;
  }
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

void ChildProcess::Impl::take_terminal_back() {
  interrupted = terminal.has_value() && (end_signal == SIGINT || end_signal == SIGQUIT);
  terminal.reset();
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& args,
                                                bool piped_input, GitTerminal terminal,
                                                const std::vector<std::string>& environment) {
  std::expected<Pipe, int> in = piped_input ? make_pipe() : Pipe{};
  std::expected<Pipe, int> out = make_pipe();
  std::expected<Pipe, int> err = make_pipe();
  std::expected<Pipe, int> abandon = make_pipe();
  std::expected<Pipe, int> status = make_pipe();
  if (!in || !out || !err || !abandon || !status || (piped_input && !set_nonblocking(in->write))) {
    return std::nullopt;
  }
  LaunchPlan plan(args, environment);
  plan.input = piped_input ? in->read.get() : -1;
  plan.output = out->write.get();
  plan.error = err->write.get();
  plan.status = status->write.get();
  plan.watchdog = watchdog::connection();

  auto impl = std::make_unique<Impl>();
  impl->pid = spawn_git(plan);
  if (impl->pid < 0) {
    return std::nullopt;
  }
  status->write.reset();
  if (!git_started(status->read)) {
    return std::nullopt;  // the destructor reaps the child
  }
  impl->input = std::move(in->write);
  impl->out = std::move(out->read);
  impl->err = std::move(err->read);
  impl->abandon = std::move(*abandon);
  if (terminal == GitTerminal::foreground) {
    impl->terminal = TerminalLoan::lend_to(impl->pid);
  }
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
  const std::expected<int, IoError> exit_code = impl_->wait_for_exit();
  impl_->take_terminal_back();
  if (!exit_code) {
    return std::unexpected(exit_code.error());
  }
  return ChildOutput{*exit_code == 0, *exit_code, std::move(out_bytes), std::move(err_bytes)};
}

// SIGTERM (and SIGCONT, for a member stopped by job control) only once the census has noted
// the lock files that the group's gits hold open: sent at once, it could end a git with a
// lock file that it had just created and that nobody would remove.
void ChildProcess::request_stop() const noexcept {
  impl_->stop_requested = std::chrono::steady_clock::now();
  try {
    impl_->census = std::make_unique<LockCensus>();
    impl_->census->take(impl_->pid, std::chrono::nanoseconds(kStopGrace).count());
  } catch (const std::bad_alloc&) {
    impl_->census.reset();  // stopped without a census, as elsewhere than on Linux
  }
  ::kill(-impl_->pid, SIGTERM);
  ::kill(-impl_->pid, SIGCONT);
}

void ChildProcess::pass_on_interrupt() const noexcept {
  if (impl_->interrupted) {
    ::kill(::getpid(), impl_->end_signal);
  }
}

void ChildProcess::force_stop() const noexcept {
  ::kill(-impl_->pid, SIGKILL);
  // The pipe is empty and its read end open until the destructor: this neither blocks
  // nor raises SIGPIPE.
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(impl_->abandon.write.get(), &byte, 1);
}

std::uint64_t keep_lock_while_gits_run(std::intptr_t handle) noexcept {
  return watchdog::keep_lock(static_cast<int>(handle));
}

void stop_keeping_lock(std::uint64_t token) noexcept {
  watchdog::release_lock(token);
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
