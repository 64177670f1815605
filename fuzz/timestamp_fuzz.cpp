// add_seconds_to_timestamp and the timestamp parsing and formatting behind it, compared with
// the C library's UTC calendar (timegm, gmtime_r). The first eight input bytes are the wait
// in nanoseconds, the rest the timestamp text.

#include <ctime>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/timestamp.hpp"
#include "fuzz_support.hpp"

namespace {

using ozk::fuzz::require;
using std::chrono::seconds;

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size())
    return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    value = (value * 10) + (text[i] - '0');
  }
  return value;
}

// The offset at `pos` ("Z", "z" or "+hh:mm" / "-hh:mm" ending the text) in seconds east.
std::optional<long> offset_at(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest == "Z" || rest == "z")
    return 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':')
    return std::nullopt;
  const auto hours = digits(rest, 1, 2);
  const auto minutes = digits(rest, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59)
    return std::nullopt;
  const long east = (*hours * 3600L) + (*minutes * 60L);
  return rest[0] == '-' ? -east : east;
}

// Whether the text starts like YYYY-MM-DDTHH:MM:SS (d a digit, T also t).
bool has_date_time_shape(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size())
    return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i];
    const char got = text[i];
    if (want == 'd' && (got < '0' || got > '9'))
      return false;
    if (want == 'T' && got != 'T' && got != 't')
      return false;
    if (want != 'd' && want != 'T' && got != want)
      return false;
  }
  return true;
}

// The digits at `pos` as a number; the text has been checked to hold digits there.
int number_at(std::string_view text, std::size_t pos, std::size_t count) {
  return digits(text, pos, count).value_or(-1);
}

// After the seconds: an optional fraction, then the offset; the offset in seconds east.
std::optional<long> fraction_and_offset(std::string_view text) {
  std::size_t pos = 0;
  if (!text.empty() && text[0] == '.') {
    pos = 1;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ++pos;
    if (pos == 1)
      return std::nullopt;
  }
  return offset_at(text, pos);
}

// An RFC 3339 date-time without leap seconds, as seconds since the epoch.
std::optional<std::int64_t> reference_parse(std::string_view text) {
  constexpr std::size_t kSecondsEnd = 19;
  if (!has_date_time_shape(text))
    return std::nullopt;
  const auto east = fraction_and_offset(text.substr(kSecondsEnd));
  if (!east)
    return std::nullopt;
  std::tm fields{};
  fields.tm_year = number_at(text, 0, 4) - 1900;
  fields.tm_mon = number_at(text, 5, 2) - 1;
  fields.tm_mday = number_at(text, 8, 2);
  fields.tm_hour = number_at(text, 11, 2);
  fields.tm_min = number_at(text, 14, 2);
  fields.tm_sec = number_at(text, 17, 2);
  const std::tm asked = fields;
  const std::time_t utc = ::timegm(&fields);
  // timegm moves fields that are out of range on; a real date-time comes back unchanged.
  if (fields.tm_year != asked.tm_year || fields.tm_mon != asked.tm_mon ||
      fields.tm_mday != asked.tm_mday || fields.tm_hour != asked.tm_hour ||
      fields.tm_min != asked.tm_min || fields.tm_sec != asked.tm_sec)
    return std::nullopt;
  return std::int64_t{utc} - *east;
}

// The instant as YYYY-MM-DDTHH:MM:SSZ, for years 0 to 9999.
std::optional<std::string> reference_format(std::int64_t instant) {
  const auto when = static_cast<std::time_t>(instant);
  std::tm fields{};
  if (::gmtime_r(&when, &fields) == nullptr || fields.tm_year < -1900 || fields.tm_year > 8099)
    return std::nullopt;
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &fields);
  const std::string_view formatted(text.data(), length);
  // %Y has no leading zeros for years below 1000.
  constexpr std::size_t kLength = 20;
  return std::string(kLength - std::min(kLength, formatted.size()), '0') + std::string(formatted);
}

std::chrono::nanoseconds wait_from(std::string_view bytes) {
  std::int64_t count = 0;
  std::memcpy(&count, bytes.data(), sizeof count);
  return std::chrono::nanoseconds{count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = ozk::fuzz::as_text(data, size);
  if (bytes.size() < sizeof(std::int64_t))
    return 0;
  const std::chrono::nanoseconds wait = wait_from(bytes);
  const std::string_view text = bytes.substr(sizeof(std::int64_t));

  const std::string result = ozk::add_seconds_to_timestamp(text, wait);
  const std::optional<ozk::UtcTime> parsed = ozk::parse_timestamp(text);
  if (!parsed) {
    require(result == text, "text that does not parse comes back unchanged");
    require(!reference_parse(text), "every RFC 3339 date-time parses");
    return 0;
  }
  const auto reference = reference_parse(text);
  if (reference)
    require(parsed->time_since_epoch().count() == *reference, "parsing matches the C library");

  // Whole seconds of the wait; its nanoseconds are dropped.
  const std::int64_t sum =
      parsed->time_since_epoch().count() + std::chrono::duration_cast<seconds>(wait).count();
  const auto expected = reference_format(sum);
  if (!expected)
    return 0;  // beyond year 9999: left open
  require(result == *expected, "the sum is formatted as the C library does");
  require(ozk::format_timestamp(ozk::UtcTime{seconds{sum}}) == *expected, "formatting");
  require(ozk::parse_timestamp(result) == ozk::UtcTime{seconds{sum}}, "the result parses back");
  return 0;
}
