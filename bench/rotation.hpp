#pragma once

// The order in which a benchmark's ways take turns within a round. Rotating one order by one
// per round is not enough: with three ways, each then always follows the same other way, and
// whatever one way leaves behind (a warm cache, files to delete, a disk still writing back)
// always falls on the same next one. This is a Williams design: over `balanced_rounds`
// rounds each way takes each place equally often and follows each other way equally often.

#include <cstddef>
#include <vector>

namespace ozk::bench {

// How many rounds make the design whole: n for an even number of ways, 2n for an odd one.
inline std::size_t balanced_rounds(std::size_t ways) {
  return ways % 2 == 0 ? ways : 2 * ways;
}

// The ways' indices in the order they run in `round`.
inline std::vector<std::size_t> round_order(std::size_t ways, std::size_t round) {
  std::vector<std::size_t> order;
  order.reserve(ways);
  // The first row: 0, 1, n-1, 2, n-2, ...; each further row adds one to every entry.
  for (std::size_t place = 0; place < ways; ++place) {
    const std::size_t step = (place + 1) / 2;
    const std::size_t first = place % 2 == 1 ? step : (ways - step) % ways;
    order.push_back((first + round) % ways);
  }
  // An odd number of ways needs each row mirrored as well.
  if (ways % 2 == 1 && (round / ways) % 2 == 1) {
    std::vector<std::size_t> mirrored(order.rbegin(), order.rend());
    return mirrored;
  }
  return order;
}

}  // namespace ozk::bench
