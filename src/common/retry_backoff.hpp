#pragma once

// The retry schedule that the records of failed runs follow.

#include <chrono>
#include <cstdint>

namespace ozk {

// The wait before the next attempt after `index` + 1 consecutive failures.
std::chrono::seconds retry_backoff(std::uint32_t index);

}  // namespace ozk
