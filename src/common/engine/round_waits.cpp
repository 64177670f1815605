/*
 * Draws the random pause before a push round and sleeps it in slices that a request to end can cut
 * short. before_round only picks a length and advances the generator; the sleeping is left to
 * wait_unless_ended.
 */
#include "common/engine/round_waits.hpp"

#include <algorithm>
#include <thread>

#include "common/runner/termination.hpp"
#include "common/store/file.hpp"

namespace ozk::detail {
namespace {

std::uint64_t process_seed() {
  std::random_device device;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return (std::uint64_t{device()} << 32U) ^ static_cast<std::uint64_t>(now) ^
         (std::uint64_t{current_process_id()} << 16U);
}

}  // namespace

RoundWaits::RoundWaits(std::optional<std::uint64_t> seed, std::chrono::milliseconds first,
                       std::chrono::milliseconds cap)
    : random_(seed.value_or(process_seed())), first_(first), cap_(cap) {}

std::chrono::milliseconds RoundWaits::before_round(std::uint32_t round) {
  constexpr std::uint32_t kMaxDoublings = 20;
  // With first_ at 100 ms the bound is 100 ms at round 2, 200 at round 3 and 800 at round 5,
  // unless cap_ is lower. Limiting the doublings keeps the shift within 64 bits.
  const std::uint32_t doublings = std::min(round < 2 ? 0 : round - 2, kMaxDoublings);
  const auto bound = std::min(cap_, first_ * (std::int64_t{1} << doublings));
  // The distribution below requires an upper end that is not negative.
  if (bound.count() <= 0)
    return std::chrono::milliseconds{0};
  std::uniform_int_distribution<std::int64_t> draw(0, bound.count());
  return std::chrono::milliseconds{draw(random_)};
}

void wait_unless_ended(std::chrono::milliseconds wait) {
  constexpr std::chrono::milliseconds kSlice{10};
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!termination_requested()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
  }
}

}  // namespace ozk::detail
