#pragma once

// The controlling terminal lent to a child's process group, so that a prompt of git or ssh
// (a host key, a passphrase, a user name) can read from it instead of stopping on SIGTTIN.

#include <sys/types.h>

#include <optional>

#include "common/base/posix_fd.hpp"

namespace ozk::detail {

// One loan at a time in the process: while a child has the terminal, this process is not
// the foreground group and cannot lend it again.
class TerminalLoan {
 public:
  // Makes `group` the terminal's foreground group and continues it (it may have stopped on
  // a read already), when this process has a controlling terminal, its group is the
  // foreground group and no other child has the terminal. Empty otherwise.
  static std::optional<TerminalLoan> lend_to(pid_t group);

  TerminalLoan(TerminalLoan&& other) noexcept;
  TerminalLoan& operator=(TerminalLoan&& other) noexcept;
  TerminalLoan(const TerminalLoan&) = delete;
  TerminalLoan& operator=(const TerminalLoan&) = delete;
  ~TerminalLoan();

 private:
  TerminalLoan(UniqueFd terminal, pid_t borrower);
  void give_back() noexcept;

  UniqueFd terminal_;
  pid_t borrower_ = -1;
};

}  // namespace ozk::detail
