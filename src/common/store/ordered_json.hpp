#pragma once

// Reading JSON text into an ordered_json in time linear in the text's size.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace ozk::detail {

// The value of strict JSON text (nothing but white space around one value, no comments),
// objects keeping their members in the order of the text and a repeated key counting with
// its later value at the place where it first appeared; nullopt when the text is not JSON.
// The same value as nlohmann::ordered_json::parse gives, which takes time quadratic in the
// number of members of an object: it looks each new key up among those before it.
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

}  // namespace ozk::detail
