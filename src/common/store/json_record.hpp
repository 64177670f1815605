#pragma once

// What the records kept as JSON files share: strict parsing of the file's text, and how an
// optional text and a counter are stored as JSON values and read back.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ozk::detail {

using Json = nlohmann::ordered_json;

// The value of strict JSON text, or nullopt. The parser would skip a byte-order mark and
// stop at a NUL byte as if the text ended there, so both are refused before it sees them,
// and so is nesting so deep that handling the parsed value would exhaust the stack.
std::optional<Json> parse_strictly(std::string_view text);

// Each read gives false, and leaves the value alone, for a JSON value of the wrong kind.
bool read_value(const Json& value, std::optional<std::string>& text);
// Only digits without sign, fraction or exponent that fit in 32 bits.
bool read_value(const Json& value, std::uint32_t& counter);

Json to_json(const std::optional<std::string>& text);
Json to_json(std::uint32_t counter);

}  // namespace ozk::detail
