/*
 * Runs one git child while a second thread enforces the time limit. The calling thread collects
 * the output, then closes a one-shot channel with a message; a watcher that hears nothing by the
 * deadline stops the child, first by request, then by force. The shared flag, read after the join,
 * decides whether the call counts as timed out.
 */
#include "watcher_anywhere.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/runner/process.hpp"
#include "common/text.hpp"

namespace ozk::bench {
namespace {

// The runner's one-message channel, as it is in git.cpp.
class Channel {
 public:
  enum class Receipt { message, timed_out, sender_gone };

  Receipt receive_for(std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait too, so a close that came earlier is not
    // missed.
    if (!changed_.wait_until(lock, deadline, [this] { return closed_; })) {
      return Receipt::timed_out;
    }
    return sent_ ? Receipt::message : Receipt::sender_gone;
  }
  void close(bool with_message) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) {
        return;
      }
      closed_ = true;
      sent_ = with_message;
    }
    changed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool sent_ = false;
};

void watch(const std::shared_ptr<Channel>& channel, std::chrono::nanoseconds limit,
           const std::shared_ptr<std::atomic<bool>>& timed_out, const detail::ChildProcess& child) {
  if (channel->receive_for(limit) == Channel::Receipt::message) {
    return;
  }
  // Set before the stop request, so a child that ends within the grace period still counts as
  // timed out.
  timed_out->store(true, std::memory_order_relaxed);
  child.request_stop();
  if (channel->receive_for(detail::kStopGrace) == Channel::Receipt::message) {
    return;
  }
  child.force_stop();
}

}  // namespace

AnywhereResult run_git_watcher_anywhere(const std::vector<std::string>& args,
                                        std::chrono::nanoseconds time_limit) {
  std::optional<detail::ChildProcess> child =
      detail::ChildProcess::start(args, false, GitTerminal::detached);
  if (!child) {
    return {};
  }
  auto channel = std::make_shared<Channel>();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // Declared after `child`, so on every exit its destructor joins before the child it refers to is
  // destroyed.
  std::jthread watcher(watch, channel, time_limit, timed_out, std::cref(*child));
  auto collected = child->collect({});
  channel->close(true);
  watcher.join();
  // The join orders the watcher's store before this load, so relaxed access is enough.
  if (timed_out->load(std::memory_order_relaxed)) {
    return {.text = std::nullopt, .timed_out = true};
  }
  if (!collected || !collected->success) {
    return {};
  }
  std::string text = collected->out.take_text();
  trim_white_space_in_place(text);
  return {.text = std::move(text), .timed_out = false};
}

}  // namespace ozk::bench
