#include "common/git.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <unordered_set>

#include "common/runner/process.hpp"
#include "common/runner/termination.hpp"
#include "common/runner/thread_placement.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

// A one-message channel from the runner to its watcher. The receiver waits on the steady
// clock and tells a message apart from the time having passed, from the sender being gone
// (a runner that unwinds without sending: the watcher must then stop the child at once) and
// from the program having asked every run to end (terminate_running_git).
class CompletionChannel {
 public:
  enum class Receipt { message, timed_out, sender_gone, terminated };
  // Whether a wait also ends on terminate: not the grace period, which follows it.
  enum class Wake { on_terminate, on_message_only };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<CompletionChannel> channel) : channel_(std::move(channel)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { channel_->close(false, nullptr); }
    // `receiver` is the receiving thread; see close.
    void send(std::jthread& receiver) { channel_->close(true, &receiver); }

   private:
    std::shared_ptr<CompletionChannel> channel_;
  };

  // Waits at most `limit`, counted from now; a negative limit does not wait. A message or
  // a gone sender wins over a terminate that came at the same time.
  Receipt receive_for(std::chrono::nanoseconds limit, Wake wake = Wake::on_terminate) {
    const auto deadline = deadline_after(limit);
    const bool wake_on_terminate = wake == Wake::on_terminate;
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    const bool woken = changed_.wait_until(
        lock, deadline, [&] { return closed_ || (wake_on_terminate && terminated_); });
    receiver_waiting_ = false;
    if (closed_) {
      return sent_ ? Receipt::message : Receipt::sender_gone;
    }
    return woken ? Receipt::terminated : Receipt::timed_out;
  }

  // Sticky: a watcher that starts waiting after it returns at once.
  void terminate() {
    {
      const std::lock_guard lock(mutex_);
      terminated_ = true;
    }
    changed_.notify_one();
  }

 private:
  // The first close decides: a sent message is not undone when the sender goes away.
  // A receiving thread that waits is first moved to the sender's processor: woken there, it
  // runs as soon as the sender blocks in the join, instead of waiting for another, idle
  // processor to wake up (thread_placement.hpp). While it waits under the lock held here it
  // cannot end, so its handle is sure to name it.
  void close(bool with_message, std::jthread* receiver) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) {
        return;
      }
      closed_ = true;
      sent_ = with_message;
      if (receiver != nullptr && receiver_waiting_) {
        detail::move_to_current_processor(*receiver);
      }
    }
    changed_.notify_one();
  }

  // Saturates instead of overflowing the clock's representation for very long limits.
  static std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::steady_clock::time_point::max() - now;
    if (limit <= std::chrono::nanoseconds::zero()) {
      return now;
    }
    return limit >= left
               ? std::chrono::steady_clock::time_point::max()
               : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool sent_ = false;
  bool terminated_ = false;
  bool receiver_waiting_ = false;
};

// The channels of every run in flight, and whether the program asked them all to end. A
// run registers before it starts git, under the same lock that terminate takes, so that no
// run can start between terminate's look at the set and the refusal of later runs.
class InFlightRuns {
 public:
  // Never destroyed: a signal-handling thread may still call terminate while the program
  // runs its exit-time destructors.
  static InFlightRuns& instance() {
    static auto* const runs = new InFlightRuns();  // NOLINT(cppcoreguidelines-owning-memory)
    return *runs;
  }

  // False, without registering, once terminate_all was called.
  bool add(CompletionChannel* channel) {
    const std::lock_guard lock(mutex_);
    if (terminated_) {
      return false;
    }
    channels_.insert(channel);
    return true;
  }

  void remove(CompletionChannel* channel) {
    const std::lock_guard lock(mutex_);
    channels_.erase(channel);
  }

  void terminate_all() {
    const std::lock_guard lock(mutex_);
    terminated_ = true;
    for (CompletionChannel* channel : channels_) {
      channel->terminate();
    }
  }

 private:
  InFlightRuns() = default;

  std::mutex mutex_;
  std::unordered_set<CompletionChannel*> channels_;
  bool terminated_ = false;
};

// Keeps a run in the set from before its child starts until after its watcher has finished.
class InFlightRegistration {
 public:
  explicit InFlightRegistration(CompletionChannel* channel)
      : channel_(channel), admitted_(InFlightRuns::instance().add(channel)) {}
  ~InFlightRegistration() {
    if (admitted_) {
      InFlightRuns::instance().remove(channel_);
    }
  }
  InFlightRegistration(const InFlightRegistration&) = delete;
  InFlightRegistration& operator=(const InFlightRegistration&) = delete;

  [[nodiscard]] bool admitted() const { return admitted_; }

 private:
  CompletionChannel* channel_;
  bool admitted_;
};

// Read by the lock waits without taking InFlightRuns' lock, which they would otherwise poll.
std::atomic<bool> termination_flag{false};

// Relaxed ordering suffices: the runner reads the flag only after joining the watcher.
using TimedOutFlag = std::atomic<bool>;

void watch(const std::shared_ptr<CompletionChannel>& channel, std::chrono::nanoseconds limit,
           const std::shared_ptr<TimedOutFlag>& timed_out, const detail::ChildProcess& child) {
  using Receipt = CompletionChannel::Receipt;
  if (channel->receive_for(limit) == Receipt::message) {
    return;
  }
  timed_out->store(true, std::memory_order_relaxed);
  // git removes its lock files on SIGTERM; what is left after the grace period is killed,
  // which also closes output pipes that a descendant holds.
  child.request_stop();
  if (channel->receive_for(detail::kStopGrace, CompletionChannel::Wake::on_message_only) ==
      Receipt::message) {
    return;
  }
  child.force_stop();
}

GitResult classify(std::expected<detail::ChildOutput, IoError> collected, bool timed_out,
                   const std::vector<int>& accepted_exit_codes) {
  if (!collected) {
    return std::unexpected(GitError(Io{std::move(collected.error())}));
  }
  if (timed_out) {
    return std::unexpected(GitError(Timeout{}));
  }
  if (!collected->success &&
      std::ranges::find(accepted_exit_codes, collected->exit_code) == accepted_exit_codes.end()) {
    return std::unexpected(GitError(Nonzero{collected->err.take_text()}));
  }
  std::string text = collected->out.take_text();
  trim_white_space_in_place(text);
  return text;
}

struct DebugRendering {
  std::string operator()(const SpawnFailed& /*error*/) const { return "SpawnFailed"; }
  std::string operator()(const Timeout& /*error*/) const { return "Timeout"; }
  std::string operator()(const Nonzero& e) const {
    return "Nonzero { stderr: " + quote_escaped(e.stderr_text) + " }";
  }
  std::string operator()(const Io& e) const { return "Io(" + debug_string(e.error) + ")"; }
};

}  // namespace

std::string debug_string(const GitError& error) {
  return std::visit(DebugRendering{}, error.value);
}

std::ostream& operator<<(std::ostream& out, const GitError& error) {
  return out << debug_string(error);
}

GitResult run_git(const std::vector<std::string>& args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds time_limit) {
  return run_git(args, input, time_limit, GitRunOptions{});
}

GitResult run_git(const std::vector<std::string>& args, std::optional<std::string_view> input,
                  std::chrono::nanoseconds time_limit, const GitRunOptions& options) {
  auto channel = std::make_shared<CompletionChannel>();
  const InFlightRegistration registration(channel.get());
  if (!registration.admitted()) {
    return std::unexpected(GitError(Timeout{}));
  }
  std::optional<detail::ChildProcess> child =
      detail::ChildProcess::start(args, input.has_value(), options.terminal, options.environment);
  if (!child) {
    return std::unexpected(GitError(SpawnFailed{}));
  }
  auto timed_out = std::make_shared<TimedOutFlag>(false);
  // std::thread throws std::system_error when it cannot start; the child is then ended by
  // its destructor. The watcher only reads `*child`, which outlives it.
  std::jthread watcher(watch, channel, time_limit, timed_out, std::cref(*child));
  std::expected<detail::ChildOutput, IoError> collected;
  {
    // Declared after the watcher, so that if collecting throws, the sender goes first and
    // the watcher stops the child instead of waiting for the whole limit.
    CompletionChannel::Sender sender(channel);
    collected = child->collect(input.value_or(std::string_view{}));
    sender.send(watcher);
  }
  watcher.join();
  child->pass_on_interrupt();
  return classify(std::move(collected), timed_out->load(std::memory_order_relaxed),
                  options.accepted_exit_codes);
}

void terminate_running_git() {
  termination_flag.store(true);
  InFlightRuns::instance().terminate_all();
}

bool detail::termination_requested() noexcept {
  return termination_flag.load();
}

}  // namespace ozk
