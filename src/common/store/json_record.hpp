#pragma once

// What the records kept as JSON files share: strict parsing of the file's text, and how an
// optional text and a counter are stored as JSON values and read back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// A record as a JSON object: for each field of `fields` (each with a `key` and a `member`,
// a variant of pointers to the record's members), its key and its member's value as
// `value_to_json` gives it, in the table's order.
template <class Record, class Field, std::size_t N, class ValueToJson>
Json fields_to_json(const Record& record, const std::array<Field, N>& fields,
                    const ValueToJson& value_to_json) {
  Json object = Json::object();
  for (const Field& field : fields) {
    object[std::string(field.key)] =
        std::visit([&](auto member) { return value_to_json(record.*member); }, field.member);
  }
  return object;
}

}  // namespace ozk::detail
