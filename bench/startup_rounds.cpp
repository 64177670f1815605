// Start-up cost in steady loops: `git --version` run the same way `calls` times in a row (one
// kind of run per loop), the loops of all kinds taking turns in `rounds` rounds, the order
// rotated by one from round to round. Reports each kind's mean time per call over the rounds
// (median, fastest and slowest round) and, since a round's loops ran under nearly the same load,
// the median of the per-round ratio to the bare spawn; the one-minute load average before and
// after.
//
//   startup_rounds [ROUNDS [CALLS]]     (default 11 rounds of 300 calls)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bare_spawn.hpp"
#include "common/git.hpp"
#include "load_average.hpp"
#include "watcher_anywhere.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kVersion = {"--version"};
constexpr std::chrono::seconds kLimit{30};

struct Kind {
  const char* name;
  std::function<bool()> call;  // false when the call failed
  std::vector<double> per_call_us;
};

std::vector<Kind> kinds() {
  return {
      {"bare spawn",
       [] { return ozk::bench::bare_spawn(kVersion, ozk::bench::Keep::everything).success; },
       {}},
      {"run_git", [] { return ozk::run_git(kVersion, std::nullopt, kLimit).has_value(); }, {}},
      {"run_git, watcher anywhere",
       [] { return ozk::bench::run_git_watcher_anywhere(kVersion, kLimit).text.has_value(); },
       {}},
  };
}

// The mean time of one call in a loop of `calls`, in microseconds; nothing on a failure.
std::optional<double> steady_loop(const std::function<bool()>& call, int calls) {
  const auto begin = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) {
      return std::nullopt;
    }
  }
  const std::chrono::duration<double, std::micro> spent = Clock::now() - begin;
  return spent.count() / calls;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const int rounds = args.size() > 1 ? std::stoi(args[1]) : 11;
  const int calls = args.size() > 2 ? std::stoi(args[2]) : 300;
  std::vector<Kind> all = kinds();
  const double load_before = ozk::bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    // Each kind takes each place in the order equally often.
    for (std::size_t place = 0; place < all.size(); ++place) {
      Kind& kind = all[(place + static_cast<std::size_t>(round)) % all.size()];
      const std::optional<double> mean = steady_loop(kind.call, calls);
      if (!mean) {
        static_cast<void>(std::fprintf(stderr, "%s: a call failed\n", kind.name));
        return 1;
      }
      kind.per_call_us.push_back(*mean);
    }
  }
  const double load_after = ozk::bench::load_average();

  std::printf("%d rounds of %d calls per kind; load average %.2f before, %.2f after\n", rounds,
              calls, load_before, load_after);
  std::printf("%-28s %10s %10s %10s %14s\n", "kind", "median us", "min us", "max us",
              "ratio to bare");
  const std::vector<double>& bare = all.front().per_call_us;
  for (const Kind& kind : all) {
    std::vector<double> ratios;
    ratios.reserve(bare.size());
    for (std::size_t r = 0; r < bare.size(); ++r) {
      ratios.push_back(kind.per_call_us[r] / bare[r]);
    }
    std::printf("%-28s %10.0f %10.0f %10.0f %8.3f (%.3f-%.3f)\n", kind.name,
                median(kind.per_call_us), *std::ranges::min_element(kind.per_call_us),
                *std::ranges::max_element(kind.per_call_us), median(ratios),
                *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
  }
  return 0;
}
