// Start-up cost in steady loops: `git --version` run the same way `calls` times in a row (one
// kind of run per loop), the loops of all kinds taking turns in `rounds` rounds, in a
// balanced order (rotation.hpp: whole after 6 rounds of three kinds). Reports each kind's mean time
// per call over the rounds (median, fastest and slowest round) and, since a round's loops ran under
// nearly the same load, the median of the per-round ratio to the bare spawn; the one-minute load
// average before and after.
//
// With caller sizes (MiB), each round runs every kind at each size in turn, the process
// holding that much touched private memory meanwhile, as a larger tool that embeds the library
// would: a start that copied the caller's memory or page tables grows with it.
//
//   startup_rounds [ROUNDS [CALLS [MIB...]]]     (default 11 rounds of 300 calls, 0 MiB)

#include <sys/mman.h>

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
#include "rotation.hpp"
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

// Private memory that the process holds, touched page by page.
class Ballast {
 public:
  explicit Ballast(std::size_t most_mib) : size_(most_mib << 20U) {
    if (size_ > 0) {
      void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      data_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
    }
  }
  Ballast(const Ballast&) = delete;
  Ballast& operator=(const Ballast&) = delete;
  ~Ballast() {
    if (data_ != nullptr) {
      ::munmap(data_, size_);
    }
  }

  // Exactly `mib` MiB touched, the rest given back.
  bool hold(std::size_t mib) {
    const std::size_t bytes = mib << 20U;
    if (bytes > size_ || (bytes > 0 && data_ == nullptr)) {
      return false;
    }
    if (data_ != nullptr) {
      ::madvise(data_, size_, MADV_DONTNEED);
    }
    constexpr std::size_t kPage = 4096;
    for (std::size_t at = 0; at < bytes; at += kPage) {
      data_[at] = 1;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    }
    return true;
  }

 private:
  std::size_t size_;
  char* data_ = nullptr;
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

struct Size {
  std::size_t mib;
  std::vector<Kind> kinds;
};

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  const int rounds = args.size() > 1 ? std::stoi(args[1]) : 11;
  const int calls = args.size() > 2 ? std::stoi(args[2]) : 300;
  std::vector<Size> sizes;
  for (std::size_t i = 3; i < args.size(); ++i) {
    sizes.push_back({std::stoul(args[i]), kinds()});
  }
  if (sizes.empty()) {
    sizes.push_back({0, kinds()});
  }
  Ballast ballast(std::ranges::max_element(sizes, {}, &Size::mib)->mib);
  const double load_before = ozk::bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    for (Size& size : sizes) {
      if (!ballast.hold(size.mib)) {
        static_cast<void>(std::fprintf(stderr, "cannot hold %zu MiB\n", size.mib));
        return 1;
      }
      for (const std::size_t place :
           ozk::bench::round_order(size.kinds.size(), static_cast<std::size_t>(round))) {
        Kind& kind = size.kinds[place];
        const std::optional<double> mean = steady_loop(kind.call, calls);
        if (!mean) {
          static_cast<void>(std::fprintf(stderr, "%s: a call failed\n", kind.name));
          return 1;
        }
        kind.per_call_us.push_back(*mean);
      }
    }
  }
  const double load_after = ozk::bench::load_average();

  std::printf("%d rounds of %d calls per kind; load average %.2f before, %.2f after\n", rounds,
              calls, load_before, load_after);
  std::printf("%-9s %-28s %10s %10s %10s %14s\n", "caller", "kind", "median us", "min us", "max us",
              "ratio to bare");
  for (const Size& size : sizes) {
    const std::vector<double>& bare = size.kinds.front().per_call_us;
    for (const Kind& kind : size.kinds) {
      std::vector<double> ratios;
      ratios.reserve(bare.size());
      for (std::size_t r = 0; r < bare.size(); ++r) {
        ratios.push_back(kind.per_call_us[r] / bare[r]);
      }
      std::printf("%5zu MiB %-28s %10.0f %10.0f %10.0f %8.3f (%.3f-%.3f)\n", size.mib, kind.name,
                  median(kind.per_call_us), *std::ranges::min_element(kind.per_call_us),
                  *std::ranges::max_element(kind.per_call_us), median(ratios),
                  *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
    }
  }
  return 0;
}
