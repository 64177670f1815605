#pragma once

// The short random waits between a sync's push rounds: machines whose pushes keep
// overtaking each other fall out of step ("full jitter": each wait is drawn evenly from
// nothing up to a bound that doubles at each round, up to a cap).

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace ozk::detail {

class RoundWaits {
 public:
  // `seed`: a fixed one for tests; by default one drawn from the process and the clock, so
  // that machines started together wait differently.
  RoundWaits(std::optional<std::uint64_t> seed, std::chrono::milliseconds first,
             std::chrono::milliseconds cap);

  // The wait before round `round` (2 for the first repeated one).
  std::chrono::milliseconds before_round(std::uint32_t round);

 private:
  std::mt19937_64 random_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
};

// Sleeps for `wait`, or less once the program is asked to end (terminate_running_git).
void wait_unless_ended(std::chrono::milliseconds wait);

}  // namespace ozk::detail
