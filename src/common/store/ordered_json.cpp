#include "common/store/ordered_json.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ozk::detail {
namespace {

using Json = nlohmann::ordered_json;

// An array or object whose elements are still being read. Members wait in a vector of
// their own, whose pairs (unlike ordered_json's, with their const keys) move cheaply when
// the vector grows; the index finds a repeated key at once.
struct OpenContainer {
  bool is_object = false;
  std::vector<Json> elements;
  std::vector<std::pair<std::string, Json>> members;
  std::unordered_map<std::string, std::size_t> index;
  std::string key;

  void add(Json value) {
    if (!is_object) {
      elements.push_back(std::move(value));
      return;
    }
    const auto [slot, added] = index.try_emplace(key, members.size());
    if (added)
      members.emplace_back(std::move(key), std::move(value));
    else
      members[slot->second].second = std::move(value);
  }

  Json close() {
    if (!is_object) {
      // Not Json{...}: braces would choose the initializer-list constructor.
      Json array = Json::array();
      array.get_ref<Json::array_t&>() = std::move(elements);
      return array;
    }
    Json object = Json::object();
    auto& stored = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    stored.reserve(members.size());
    for (auto& [name, value] : members)
      stored.emplace_back(std::move(name), std::move(value));
    return object;
  }
};

// Builds the value from the parser's events. Containers are completed innermost first and
// then moved into their parent, so nothing refers into a container that still grows.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return add(Json(value));
  }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t /*size*/) override { return open(true); }
  bool key(string_t& name) override {
    open_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*size*/) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  bool add(Json value) {
    if (open_.empty())
      root_ = std::move(value);
    else
      open_.back().add(std::move(value));
    return true;
  }
  bool open(bool is_object) {
    open_.emplace_back().is_object = is_object;
    return true;
  }
  bool close() {
    Json done = open_.back().close();
    open_.pop_back();
    return add(std::move(done));
  }

  std::vector<OpenContainer> open_;
  Json root_;
};

}  // namespace

std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
  Builder builder;
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false))
    return std::nullopt;
  return builder.take();
}

}  // namespace ozk::detail
