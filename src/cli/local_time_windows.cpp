#include <ctime>

#include "cli/texts.hpp"

namespace ozk::cli {

std::chrono::seconds local_utc_offset(UtcTime instant) {
  // _tzset() picks up a TZ that changed since the last call.
  ::_tzset();
  const auto time = static_cast<std::time_t>(instant.time_since_epoch().count());
  std::tm local{};
  if (::localtime_s(&local, &time) != 0) {
    return std::chrono::seconds{0};
  }
  // Reading the local calendar fields back as UTC gives the instant shifted by the offset.
  const std::time_t shifted = ::_mkgmtime(&local);
  if (shifted == -1) {
    return std::chrono::seconds{0};
  }
  return std::chrono::seconds{shifted - time};
}

}  // namespace ozk::cli
