// Loading the settings from arbitrary file content, in a home directory of its own: loading
// never fails; the record it gives (the default record included) saves and loads back
// unchanged; and the save keeps the file's other top-level members, in their order and with
// their values, or holds "sync" alone when the content was no JSON object (or one nested
// too deeply).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "test_support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ozk::fuzz::require;

// One home directory for the whole run, emptied before every input.
struct Home {
  ozk::test::TempDir dir;
  ozk::test::ScopedEnv env{"OZK_HOME", ozk::path_to_text(dir.path())};
};

Home& home() {
  static Home instance;
  return instance;
}

void empty_directory(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    std::filesystem::remove_all(entry.path());
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  require(out.good(), "the input can be written to the settings file");
}

std::string read_file(const std::filesystem::path& file) {
  return ozk::detail::read_whole_file(file).value_or(std::string());
}

// Valid JSON whose arrays and objects nest at most this deep; the library refuses deeper
// nesting, which would exhaust the stack in the JSON library's recursive copies.
constexpr std::size_t kMaxNesting = 256;

// Follows the parser's events without building a value, so that any depth is safe.
class NestingCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*size*/) override { return ++depth_ <= kMaxNesting; }
  bool key(string_t& /*value*/) override { return true; }
  bool end_object() override { return depth_-- > 0; }
  bool start_array(std::size_t /*size*/) override { return ++depth_ <= kMaxNesting; }
  bool end_array() override { return depth_-- > 0; }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

 private:
  std::size_t depth_ = 0;
};

bool nests_within_limit(std::string_view content) {
  NestingCheck check;
  return Json::sax_parse(content, &check);
}

// The content as a JSON object under the file's rules: UTF-8, no byte-order mark, nothing
// but JSON white space around one value, nesting within the limit.
std::optional<Json> as_json_object(std::string_view content) {
  if (!ozk::is_valid_utf8(content) || content.starts_with("\xEF\xBB\xBF") ||
      content.find('\0') != std::string_view::npos || !nests_within_limit(content))
    return std::nullopt;
  Json value = Json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object())
    return std::nullopt;
  return value;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.items())
    keys.push_back(member.key());
  return keys;
}

// The members the save must have kept: those of the original object (or none), "sync"
// appended when it was not there.
void check_other_members(const std::optional<Json>& before, const Json& after) {
  Json expected = before.value_or(Json::object());
  if (!expected.contains("sync"))
    expected["sync"] = nullptr;
  require(keys_of(after) == keys_of(expected), "the save keeps the top-level members in order");
  for (const auto& [key, value] : expected.items()) {
    if (key != "sync")
      require(after[key] == value, "the save keeps the values of the other members");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = ozk::fuzz::as_text(data, size);
  const std::filesystem::path& dir = home().dir.path();
  empty_directory(dir);
  const std::filesystem::path file = dir / "settings.json";
  write_file(file, content);

  const ozk::SyncSettings loaded = ozk::load_sync_settings();
  require(ozk::save_sync_settings(loaded).has_value(), "saving into a writable home succeeds");
  require(ozk::load_sync_settings() == loaded, "the loaded record saves and loads back unchanged");

  const std::string saved = read_file(file);
  require(!saved.ends_with('\n'), "the saved text ends without a line break");
  const std::optional<Json> after = as_json_object(saved);
  if (!after)
    ozk::fuzz::fail("the saved file holds a JSON object");
  check_other_members(as_json_object(content), *after);
  return 0;
}
