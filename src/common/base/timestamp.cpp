#include "common/timestamp.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <memory>

namespace ozk {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

void append_padded(std::string& out, long long value, int width) {
  std::array<char, 24> digits{};
  const auto [end, ec] =
      std::to_chars(digits.data(), std::to_address(digits.end()), value < 0 ? -value : value);
  static_cast<void>(ec);  // 24 characters hold every long long
  if (value < 0)
    out += '-';
  for (auto length = end - digits.data(); length < width; ++length)
    out += '0';
  out.append(digits.data(), end);
}

// A cursor over the text being parsed; every reader consumes only what it accepts.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }

  // Exactly `count` decimal digits as a number.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count)
      return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9')
        return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // One of the given characters; gives the one found.
  std::optional<char> one_of(std::string_view accepted) {
    if (at_end() || accepted.find(text_[pos_]) == std::string_view::npos)
      return std::nullopt;
    return text_[pos_++];
  }

  // "." and at least one digit, when there; the value is not needed.
  bool skip_fraction() {
    if (at_end() || text_[pos_] != '.')
      return true;
    const std::size_t first = ++pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > first;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  minutes offset{0};  // local time minus UTC
};

std::optional<minutes> read_offset(Reader& in) {
  const auto sign = in.one_of("Zz+-");
  if (!sign)
    return std::nullopt;
  if (*sign == 'Z' || *sign == 'z')
    return minutes{0};
  const auto hh = in.digits(2);
  if (!hh || *hh > 23 || !in.one_of(":"))
    return std::nullopt;
  const auto mm = in.digits(2);
  if (!mm || *mm > 59)
    return std::nullopt;
  const minutes offset = hours{*hh} + minutes{*mm};
  return *sign == '-' ? -offset : offset;
}

// The grammar only, with the ranges that do not depend on the date.
std::optional<Fields> read_fields(std::string_view text) {
  Reader in(text);
  const auto year = in.digits(4);
  if (!year || !in.one_of("-"))
    return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.one_of("-"))
    return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.one_of("Tt"))
    return std::nullopt;
  const auto hour = in.digits(2);
  if (!hour || !in.one_of(":"))
    return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || !in.one_of(":"))
    return std::nullopt;
  const auto second = in.digits(2);
  if (!second || !in.skip_fraction())
    return std::nullopt;
  const auto offset = read_offset(in);
  if (!offset || !in.at_end())
    return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  return Fields{*year, *month, *day, *hour, *minute, *second, *offset};
}

// A leap second is only ever inserted as the last second of a UTC month.
bool ends_utc_month(UtcTime instant) {
  const UtcTime next = instant + seconds{1};
  const auto midnight = std::chrono::floor<days>(next);
  return next == midnight && std::chrono::year_month_day{midnight}.day() == std::chrono::day{1};
}

// The instant as year, month, day, 'T', hours, minutes, seconds, 'Z', the date's fields
// joined by `date_separator`, the time's by `time_separator`.
std::string format_fields(UtcTime instant, std::string_view date_separator,
                          std::string_view time_separator) {
  const auto midnight = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day date{midnight};
  const std::chrono::hh_mm_ss time{instant - midnight};
  std::string out;
  out.reserve(20);
  append_padded(out, int{date.year()}, 4);
  out += date_separator;
  append_padded(out, unsigned{date.month()}, 2);
  out += date_separator;
  append_padded(out, unsigned{date.day()}, 2);
  out += 'T';
  append_padded(out, time.hours().count(), 2);
  out += time_separator;
  append_padded(out, time.minutes().count(), 2);
  out += time_separator;
  append_padded(out, time.seconds().count(), 2);
  out += 'Z';
  return out;
}

}  // namespace

std::string format_timestamp(UtcTime instant) {
  return format_fields(instant, "-", ":");
}

std::string format_basic_timestamp(UtcTime instant) {
  return format_fields(instant, "", "");
}

// The system clock counts no leap seconds, so hh:mm:60 is held at hh:mm:59 (its fraction
// dropped, as for every other second) and only accepted where UTC has a leap second.
std::optional<UtcTime> parse_timestamp(std::string_view text) {
  const auto f = read_fields(text);
  if (!f)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{f->year},
                                         std::chrono::month{static_cast<unsigned>(f->month)},
                                         std::chrono::day{static_cast<unsigned>(f->day)}};
  if (!date.ok())
    return std::nullopt;
  const bool leap_second = f->second == 60;
  const UtcTime local = std::chrono::sys_days{date} + hours{f->hour} + minutes{f->minute} +
                        seconds{leap_second ? 59 : f->second};
  const UtcTime utc = local - f->offset;
  if (leap_second && !ends_utc_month(utc))
    return std::nullopt;
  return utc;
}

std::string now_timestamp() {
  return format_timestamp(std::chrono::floor<seconds>(std::chrono::system_clock::now()));
}

std::string add_seconds_to_timestamp(std::string_view timestamp, std::chrono::nanoseconds wait) {
  const auto instant = parse_timestamp(timestamp);
  if (!instant)
    return std::string(timestamp);
  return format_timestamp(*instant + std::chrono::duration_cast<seconds>(wait));
}

}  // namespace ozk
