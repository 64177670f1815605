#include "common/runner/terminal_loan_posix.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace ozk::detail {
namespace {

std::atomic<bool> terminal_lent{false};

// tcsetpgrp from a background group raises SIGTTOU, which would stop the whole program,
// unless the calling thread blocks it; then the call simply succeeds.
bool set_foreground_group(int terminal, pid_t group) {
  sigset_t ttou;
  sigset_t saved;
  ::sigemptyset(&ttou);
  ::sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &saved);
  const bool done = ::tcsetpgrp(terminal, group) == 0;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return done;
}

// The controlling terminal, when this process's group has it in the foreground.
UniqueFd foreground_terminal() {
  UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.is_open() && ::tcgetpgrp(terminal.get()) != ::getpgrp()) {
    terminal.reset();
  }
  return terminal;
}

}  // namespace

std::optional<TerminalLoan> TerminalLoan::lend_to(pid_t group) {
  if (terminal_lent.exchange(true)) {
    return std::nullopt;
  }
  UniqueFd terminal = foreground_terminal();
  if (!terminal.is_open() || !set_foreground_group(terminal.get(), group)) {
    terminal_lent.store(false);
    return std::nullopt;
  }
  ::kill(-group, SIGCONT);
  return TerminalLoan(std::move(terminal), group);
}

TerminalLoan::TerminalLoan(UniqueFd terminal, pid_t borrower)
    : terminal_(std::move(terminal)), borrower_(borrower) {}

TerminalLoan::TerminalLoan(TerminalLoan&& other) noexcept
    : terminal_(std::move(other.terminal_)), borrower_(std::exchange(other.borrower_, -1)) {}

TerminalLoan& TerminalLoan::operator=(TerminalLoan&& other) noexcept {
  if (this != &other) {
    give_back();
    terminal_ = std::move(other.terminal_);
    borrower_ = std::exchange(other.borrower_, -1);
  }
  return *this;
}

TerminalLoan::~TerminalLoan() {
  give_back();
}

// Only from the borrower: a shell that moved the terminal elsewhere in the meantime keeps
// its choice.
void TerminalLoan::give_back() noexcept {
  if (!terminal_.is_open()) {
    return;
  }
  if (::tcgetpgrp(terminal_.get()) == borrower_) {
    set_foreground_group(terminal_.get(), ::getpgrp());
  }
  terminal_.reset();
  terminal_lent.store(false);
}

}  // namespace ozk::detail
