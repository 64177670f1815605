#include "common/settings.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/store/file.hpp"
#include "common/store/json_record.hpp"
#include "common/store/settings_file.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

using detail::Json;
using detail::parse_strictly;
using detail::read_value;
using detail::to_json;
using OptionalText = std::optional<std::string>;

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts = {{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

// The record's members in the order they are declared and written.
using FieldRef = std::variant<SyncState SyncSettings::*, OptionalText SyncSettings::*,
                              std::uint32_t SyncSettings::*>;
struct Field {
  std::string_view key;
  FieldRef member;
};
const std::array<Field, 10> kFields = {{
    {"state", &SyncSettings::state},
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
}};

// --- JSON value <-> field -------------------------------------------------------------

// The text form of a state: a string, or the key of an object whose only member is null.
std::optional<std::string_view> state_text(const Json& value) {
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return value.begin().key();
  }
  if (value.is_string()) {
    return value.get_ref<const std::string&>();
  }
  return std::nullopt;
}

bool read_value(const Json& value, SyncState& state) {
  const auto text = state_text(value);
  const auto parsed = text ? sync_state_from_text(*text) : std::nullopt;
  if (parsed) {
    state = *parsed;
  }
  return parsed.has_value();
}

bool read_field(const Json& value, const Field& field, SyncSettings& record) {
  return std::visit([&](auto member) { return read_value(value, record.*member); }, field.member);
}

Json to_json(SyncState state) {
  return std::string(to_text(state));
}

// --- record <-> JSON ------------------------------------------------------------------

const Field* find_field(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) {
      return &field;
    }
  }
  return nullptr;
}

// Why a record cannot be read from what is stored: ""state": "Enabled" is not a valid value".
using RecordOrProblem = std::expected<SyncSettings, std::string>;

std::string value_excerpt(const Json& value) {
  constexpr std::size_t kLongest = 40;
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  if (text.size() > kLongest) {
    text.resize(kLongest);
    text += "...";
  }
  return text;
}

std::unexpected<std::string> invalid_value(std::string_view key, const Json& value) {
  return std::unexpected("\"" + std::string(key) + "\": " + value_excerpt(value) +
                         " is not a valid value");
}

RecordOrProblem record_from_object(const Json& object) {
  SyncSettings record;
  for (const auto& [key, value] : object.items()) {
    const Field* field = find_field(key);
    if (field != nullptr && !read_field(value, *field, record)) {
      return invalid_value(key, value);
    }
  }
  return record;
}

// The ten values in declaration order; missing trailing values keep their defaults.
RecordOrProblem record_from_array(const Json& array) {
  if (array.size() > kFields.size()) {
    return std::unexpected(std::to_string(array.size()) + " values, more than the " +
                           std::to_string(kFields.size()) + " of a record");
  }
  SyncSettings record;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (!read_field(array[i], kFields[i], record)) {
      return invalid_value(kFields[i].key, array[i]);
    }
  }
  return record;
}

RecordOrProblem record_from_json(const Json& value) {
  if (value.is_object()) {
    return record_from_object(value);
  }
  if (value.is_array()) {
    return record_from_array(value);
  }
  return std::unexpected(value_excerpt(value) + " is neither an object nor an array");
}

Json record_to_json(const SyncSettings& record) {
  return detail::fields_to_json(record, kFields, [](const auto& value) { return to_json(value); });
}

// --- the file ---------------------------------------------------------------------------

enum class FileKind {
  Absent,    // nothing there
  Blank,     // a file of JSON white space only, or empty
  Unusable,  // a file that was read and holds no JSON object
  Object,    // a file holding a JSON object
  Other,     // a directory or other entry that is not a file, or one that cannot be queried
};

struct ExistingFile {
  FileKind kind = FileKind::Absent;
  Json root = Json::object();
};

bool is_json_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

ExistingFile classify(const std::string& content) {
  if (is_json_blank(content)) {
    return {FileKind::Blank, Json::object()};
  }
  std::optional<Json> value = parse_strictly(content);
  if (!value || !value->is_object()) {
    return {FileKind::Unusable, Json::object()};
  }
  return {FileKind::Object, *std::move(value)};
}

// A file that cannot be read (one left behind by a run as another user, say) gives the
// read's error: it is no unusable content, and replacing it would lose what it holds.
std::expected<ExistingFile, IoError> inspect(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return ExistingFile{FileKind::Absent, Json::object()};
  }
  if (!std::filesystem::is_regular_file(status)) {
    return ExistingFile{FileKind::Other, Json::object()};
  }
  const auto content = detail::read_file(file);
  if (!content) {
    return std::unexpected(content.error());
  }
  return classify(*content);
}

// A file that this process may not write (made read-only on purpose, or owned by another
// user) fails the save as a rewrite in place would, instead of being replaced by the rename.
std::expected<void, IoError> check_replaceable(const std::filesystem::path& file, FileKind kind) {
  if (kind == FileKind::Absent || kind == FileKind::Other) {
    return {};
  }
  return detail::check_writable(file);
}

// The record that settings.json holds; nothing when it holds none (no file, a blank one, no
// member "sync"); or, when what it holds cannot be used, why.
// The record that the file holds: nullopt when it holds none, the problem when it holds one
// that cannot be used.
std::expected<std::optional<SyncSettings>, std::string> record_in(const ExistingFile& file) {
  switch (file.kind) {
    case FileKind::Absent:
    case FileKind::Blank:
      return std::nullopt;
    case FileKind::Unusable:
      return std::unexpected("holds no JSON object");
    case FileKind::Other:
      return std::unexpected("is not a regular file");
    case FileKind::Object:
      break;
  }
  const auto sync = file.root.find("sync");
  if (sync == file.root.end()) {
    return std::nullopt;
  }
  RecordOrProblem record = record_from_json(*sync);
  if (!record) {
    return std::unexpected("holds a member \"sync\" that is not a usable record (" +
                           record.error() + ")");
  }
  return *std::move(record);
}

std::expected<std::optional<SyncSettings>, std::string> stored_record() {
  const auto file = inspect(settings_path());
  if (!file) {
    return std::unexpected("cannot be read: " + display_text(file.error()));
  }
  return record_in(*file);
}

std::expected<std::string, IoError> render(const Json& root) {
  try {
    return root.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    return std::unexpected(IoError::other(IoErrorKind::InvalidData, error.what()));
  }
}

// The file as it stands, when the save may replace it.
std::expected<ExistingFile, IoError> inspect_replaceable(const std::filesystem::path& file) {
  auto existing = inspect(file);
  if (!existing) {
    return existing;
  }
  if (auto replaceable = check_replaceable(file, existing->kind); !replaceable) {
    return std::unexpected(replaceable.error());
  }
  return existing;
}

// The record stored in the file, or the default record.
// The record to start a change from: the default one where the file holds none that can be
// used.
SyncSettings usable_record(const ExistingFile& file) {
  return record_in(file).value_or(std::nullopt).value_or(SyncSettings{});
}

// Writes the file's content back with `record` as its member "sync", the other members in
// their order.
std::expected<void, IoError> write_back(const std::filesystem::path& file, ExistingFile existing,
                                        const SyncSettings& record) {
  existing.root["sync"] = record_to_json(record);
  const auto text = render(existing.root);
  if (!text) {
    return std::unexpected(text.error());
  }
  // A failure here shows again, as the write's own error. Only the home directory: the
  // directory of a link's target is the link's maker's to create.
  static_cast<void>(detail::create_private_directories(settings_path().parent_path()));
  // Content that cannot be used is kept under another name instead of being overwritten.
  if (existing.kind == FileKind::Unusable) {
    if (auto aside = detail::set_aside(file); !aside) {
      return std::unexpected(aside.error());
    }
  }
  return detail::replace_file_atomically(file, *text);
}

}  // namespace

std::string_view to_text(SyncState state) {
  for (const auto& [value, text] : kStateTexts) {
    if (value == state) {
      return text;
    }
  }
  return "unset";
}

std::optional<SyncState> sync_state_from_text(std::string_view text) {
  for (const auto& [value, form] : kStateTexts) {
    if (form == text) {
      return value;
    }
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, SyncState state) {
  return out << to_text(state);
}

std::string sync_record_json(const SyncSettings& settings) {
  return record_to_json(settings).dump(2, ' ', /*ensure_ascii=*/false,
                                       Json::error_handler_t::replace);
}

std::ostream& operator<<(std::ostream& out, const SyncSettings& settings) {
  const char* separator = "SyncSettings { ";
  for (const Field& field : kFields) {
    out << separator << field.key << ": "
        << std::visit(
               [&](auto member) {
                 return to_json(settings.*member)
                     .dump(-1, ' ', false, Json::error_handler_t::replace);
               },
               field.member);
    separator = ", ";
  }
  return out << " }";
}

SyncSettings load_sync_settings() {
  const auto file = inspect(settings_path());
  return file ? usable_record(*file) : SyncSettings{};
}

std::optional<std::string> sync_record_problem() {
  const auto stored = stored_record();
  return stored ? std::nullopt : std::optional(stored.error());
}

std::expected<void, IoError> save_sync_settings(const SyncSettings& settings) {
  const auto file = detail::follow_links(settings_path());
  if (!file)
    return std::unexpected(file.error());
  const auto saved =
      detail::rewrite_sync_settings(*file, [&](SyncSettings& record) { record = settings; });
  if (!saved) {
    return std::unexpected(saved.error());
  }
  return {};
}

namespace detail {

std::expected<SyncSettings, IoError> rewrite_sync_settings(
    const std::filesystem::path& file, const std::function<void(SyncSettings&)>& change) {
  auto existing = inspect_replaceable(file);
  if (!existing) {
    return std::unexpected(existing.error());
  }
  SyncSettings record = usable_record(*existing);
  change(record);
  // A change that changed nothing (a pull that succeeded again) writes nothing: each save is
  // two flushes to the disk.
  if (existing->kind == FileKind::Object && existing->root.contains("sync") &&
      existing->root["sync"] == record_to_json(record)) {
    return record;
  }
  if (auto written = write_back(file, *std::move(existing), record); !written) {
    return std::unexpected(written.error());
  }
  return record;
}

}  // namespace detail

}  // namespace ozk
