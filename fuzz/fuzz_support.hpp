#pragma once

// Shared by the fuzz targets: the check that stops a run, and the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <source_location>
#include <string_view>

namespace ozk::fuzz {

// Stops the run, so that libFuzzer keeps the input as a crash; the message names the
// property that does not hold and where it was checked.
[[noreturn]] inline void fail(std::string_view property,
                              std::source_location where = std::source_location::current()) {
  std::cerr << where.file_name() << ':' << where.line() << ": property does not hold: " << property
            << '\n';
  std::abort();
}

inline void require(bool holds, std::string_view property,
                    std::source_location where = std::source_location::current()) {
  if (!holds)
    fail(property, where);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): libFuzzer gives bytes
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ozk::fuzz
