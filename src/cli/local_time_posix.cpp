#include <ctime>

#include "cli/texts.hpp"

namespace ozk::cli {

std::chrono::seconds local_utc_offset(UtcTime instant) {
  // tzset() picks up a TZ that changed since the last call; localtime_r alone need not.
  ::tzset();
  const auto time = static_cast<std::time_t>(instant.time_since_epoch().count());
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) {
    return std::chrono::seconds{0};
  }
  return std::chrono::seconds{local.tm_gmtoff};
}

}  // namespace ozk::cli
