#pragma once

// What the benchmarks report besides the time: the machine's load while they ran, and the
// spread of the repetitions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace ozk::bench {

// The one-minute load average (Linux: /proc/loadavg), 0 where there is none.
inline double load_average() {
  std::ifstream file("/proc/loadavg");
  double one_minute = 0;
  file >> one_minute;
  return one_minute;
}

// Adds the load average at the end of the benchmark's loop as the counter "load".
inline void report_load(benchmark::State& state) {
  state.counters["load"] = load_average();
}

// Aggregates of the repetitions beyond mean, median, standard deviation and coefficient of
// variation: the fastest and the slowest.
inline void with_spread(benchmark::internal::Benchmark* bench) {
  bench->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); });
  bench->ComputeStatistics(
      "max", [](const std::vector<double>& v) { return *std::ranges::max_element(v); });
}

}  // namespace ozk::bench
