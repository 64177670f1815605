#pragma once

// UTC timestamps as RFC 3339 text with whole seconds and the offset Z,
// such as 2026-03-02T14:03:05Z.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ozk {

// A UTC instant in whole seconds; std::chrono::seconds is a duration.
using UtcTime = std::chrono::sys_seconds;

// The name that UtcTime had in the first release; kept so that code written against it
// still builds.
using Seconds [[deprecated("use UtcTime")]] = UtcTime;

// The instant as "YYYY-MM-DDTHH:MM:SSZ".
std::string format_timestamp(UtcTime instant);
// The same in the basic format of ISO 8601, "YYYYMMDDTHHMMSSZ", which a file name can hold.
std::string format_basic_timestamp(UtcTime instant);

// An RFC 3339 date-time (any offset, any fraction length) as a UTC instant; the fraction
// is dropped. nullopt for text that is not one.
std::optional<UtcTime> parse_timestamp(std::string_view text);

// The current wall-clock time, fraction dropped.
std::string now_timestamp();

// The text's instant plus the wait's whole seconds, in UTC. Text that is not an RFC 3339
// date-time comes back unchanged.
std::string add_seconds_to_timestamp(std::string_view timestamp, std::chrono::nanoseconds wait);

}  // namespace ozk
