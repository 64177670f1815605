/*
 * Checks how the sync record in settings.json is loaded, saved and updated, using real files in a
 * temporary home directory. Most tests are driven by tables: a fixture writes the starting
 * content, calls the library, and compares the record or the exact bytes of the file, often also
 * what else lies in the directory. The file tests build on SettingsTest, which holds a serial lock
 * while OZK_HOME is redirected, because environment, umask and file size limit belong to the whole
 * process. Cases that a platform or user cannot set up are skipped, not passed.
 */
#include "common/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/store/file.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

// Records are written with designated initializers; GCC 12 warns about the members left out
// even though they have default member initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using Text = std::optional<std::string>;

// The file that a save of the default record writes from scratch.
constexpr std::string_view kSample = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

// The same for a record with state Enabled and the rest at the defaults, one level deeper.
constexpr std::string_view kEnabledMember = R"("sync": {
    "state": "enabled",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  })";

// These records must stay above the tables that copy them, such as kLoadCases: objects at
// namespace scope in one file are initialized in the order of their definitions.
const SyncSettings kDefault{};
// Differs from the default in the state alone, so a test can tell a record that was read from one
// that was rejected as a whole.
const SyncSettings kEnabled{.state = SyncState::Enabled};
// Every member differs from its default and no two texts are equal, so a value stored under the
// wrong key shows in a comparison. 4294967295 is the greatest value of a 32-bit counter.
const SyncSettings kFull{.state = SyncState::RemindLater,
                         .remote_url = "https://example.com/notes.git",
                         .last_prompted_ts = "2026-03-01T10:00:00Z",
                         .remind_after_ts = "2026-03-08T10:00:00Z",
                         .acked_ts = "2026-03-01T10:05:00Z",
                         .consecutive_failures = 3,
                         .recovered_aborts = 4294967295U,
                         .last_failure_ts = "2026-03-02T14:03:05Z",
                         .last_failure_reason = "nonzero: fatal: bad object",
                         .next_retry_after_ts = "2026-03-02T14:13:05Z"};

// Binary mode keeps line ends as they are, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string, just like an empty file, so a test for absence must ask
// fs::exists instead.
std::string read_bytes(const fs::path& file) {
  const std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Empty text is no number, so a set-aside name that ends in a bare "-" is refused. The comparison
// with '0' and '9' does not depend on the locale.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// settings.json.corrupt-YYYYMMDDTHHMMSSZ, possibly followed by -N.
bool is_set_aside_name(std::string_view name) {
  constexpr std::string_view kPrefix = "settings.json.corrupt-";
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view stamp = name.substr(kPrefix.size());
  // The length is tested first, which keeps the indexes and substr calls after it in range. In
  // 20260302T140305Z the date takes places 0 to 7, T is at 8, the time takes 9 to 14 and Z is at
  // 15. Only the form is checked, so a month of 13 would pass.
  if (stamp.size() < 16 || !all_digits(stamp.substr(0, 8)) || stamp[8] != 'T' ||
      !all_digits(stamp.substr(9, 6)) || stamp[15] != 'Z') {
    return false;
  }
  const std::string_view copy = stamp.substr(16);
  // After the 16 characters of the stamp come either nothing or a dash and digits: "-2" is
  // accepted, "-" and "2" are not.
  return copy.empty() || (copy.front() == '-' && all_digits(copy.substr(1)));
}

// OZK_HOME points at a fresh directory for the whole test.
class SettingsTest : public ::testing::Test {
 protected:
  [[nodiscard]] const fs::path& home() const { return temp_.path(); }
  [[nodiscard]] fs::path file() const { return home() / "settings.json"; }
  [[nodiscard]] std::vector<std::string> entries() const { return test::entry_names(home()); }

  // The set-aside copies in the home directory, by name.
  [[nodiscard]] std::vector<std::string> set_aside_copies() const {
    // An entry with an unexpected name fails the test but is still returned, so a leftover
    // temporary file also shows in the caller's count. Tests that call update_sync_settings cannot
    // use this method, because the lock file that an update leaves would be reported as
    // unexpected.
    std::vector<std::string> copies;
    for (const std::string& name : entries()) {
      if (name != "settings.json") {
        EXPECT_TRUE(is_set_aside_name(name)) << "unexpected entry " << name;
        copies.push_back(name);
      }
    }
    return copies;
  }

 private:
  // Declared first, so it is taken before the environment is changed and released after ozk_home_
  // and temp_ have ended. Members of derived fixtures, such as the umask of FileModeTest, are also
  // set up under this lock.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir temp_;
  // Reads temp_ in its initializer, so it has to be declared after it.
  test::ScopedEnv ozk_home_{"OZK_HOME", path_to_text(temp_.path())};
};

// --- loading ------------------------------------------------------------------------

struct LoadCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its table.
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  // The default record stands both for "nothing stored" and for "stored but rejected"; loading
  // does not tell them apart. ProblemTest covers the difference.
  SyncSettings expected;
};

// Google Test finds this function through the namespace of the argument's type and prints the case
// by its name instead of dumping its bytes. The PrintTo functions of the other case types serve
// the same purpose.
void PrintTo(const LoadCase& c, std::ostream* out) {
  *out << c.name;
}

// The members are inserted as they are, so callers can pass repeated keys or broken JSON. An empty
// argument gives {"sync":{}}, a record with all its members absent.
std::string in_sync(std::string_view members) {
  return R"({"sync":{)" + std::string(members) + "}}";
}

// A member "deep" of `depth` nested arrays, before a "sync" with state "enabled".
std::string with_nested_member(std::size_t depth, std::string_view inside = "") {
  // The object around "deep" is one more level: a depth of 255 puts 256 containers inside one
  // another and is still accepted below, while 256 makes 257 and is refused. The text `inside`
  // goes into the innermost array.
  return R"({"deep":)" + std::string(depth, '[') + std::string(inside) + std::string(depth, ']') +
         R"(,"sync":{"state":"enabled"}})";
}

// The rule behind most rows is all or nothing: one invalid value discards the whole record, so an
// empty state next to "recovered_aborts":1 gives the default and not a count of 1. Absent keys
// keep their defaults, unknown keys are skipped, and of a repeated key only the last value counts,
// even if an earlier one was invalid. Bytes such as \xFF stand between raw literals because raw
// literals do not decode escapes, and the sv suffix keeps text after a NUL, where a plain C string
// would end.
const std::vector<LoadCase> kLoadCases = {
    {"NoFile", std::nullopt, kDefault},
    {"Empty", "", kDefault},
    {"WhiteSpaceOnly", " \t\r\n ", kDefault},
    {"ByteOrderMark", "\xEF\xBB\xBF" + in_sync(R"("state":"enabled")"), kDefault},
    {"TopLevelArray", R"([{"sync":{"state":"enabled"}}])", kDefault},
    {"TopLevelString", R"("sync")", kDefault},
    {"TopLevelNumber", "42", kDefault},
    {"TopLevelNull", "null", kDefault},
    {"TrailingCommaInSync", R"({"sync":{"state":"enabled",}})", kDefault},
    {"TrailingCommaTopLevel", R"({"sync":{"state":"enabled"},})", kDefault},
    {"Comment", R"({"sync":{"state":"enabled"} /* note */})", kDefault},
    {"LineComment", "// note\n" + in_sync(R"("state":"enabled")"), kDefault},
    {"SecondValue", in_sync(R"("state":"enabled")") + " {}", kDefault},
    {"NulAfterValue", in_sync(R"("state":"enabled")") + std::string("\0 x"sv), kDefault},
    {"Unterminated", R"({"sync":{"state":"enabled"})", kDefault},
    {"SingleQuotes", R"({'sync':{'state':'enabled'}})", kDefault},
    {"InvalidUtf8ElsewhereInFile",
     R"({"other":")"
     "\xFF"
     R"(","sync":{"state":"enabled"}})",
     kDefault},
    {"SurroundingWhiteSpace", " \n\t" + in_sync(R"("state":"enabled")") + "\r\n ", kEnabled},
    // Nesting that deep would exhaust the stack in the JSON library's recursive copies.
    {"NestingBeyondTheLimit", with_nested_member(100000), kDefault},
    {"NestingAtTheLimit", with_nested_member(255), kEnabled},
    {"NestingJustBeyondTheLimit", with_nested_member(256), kDefault},
    {"BracketsInStringsAreNoNesting",
     with_nested_member(1, R"("[[[[\"{{{{)" + std::string(300, '[') + "\""), kEnabled},
    {"NoSyncMember", R"({"other":{"state":"enabled"}})", kDefault},
    {"SyncKeyInOtherCase", R"({"Sync":{"state":"enabled"}})", kDefault},
    {"SyncEmptyObject", R"({"sync":{}})", kDefault},
    {"SyncNull", R"({"sync":null})", kDefault},
    {"SyncString", R"({"sync":"enabled"})", kDefault},
    {"SyncNumber", R"({"sync":1})", kDefault},
    {"OnlyStateEnabled", in_sync(R"("state":"enabled")"), kEnabled},
    {"EveryField",
     in_sync(
         R"("state":"remind-later","remote_url":"https://example.com/notes.git",)"
         R"("last_prompted_ts":"2026-03-01T10:00:00Z","remind_after_ts":"2026-03-08T10:00:00Z",)"
         R"("acked_ts":"2026-03-01T10:05:00Z","consecutive_failures":3,)"
         R"("recovered_aborts":4294967295,"last_failure_ts":"2026-03-02T14:03:05Z",)"
         R"("last_failure_reason":"nonzero: fatal: bad object",)"
         R"("next_retry_after_ts":"2026-03-02T14:13:05Z")"),
     kFull},
    {"KeysOutOfOrder",
     in_sync(
         R"("next_retry_after_ts":"2026-03-02T14:13:05Z",)"
         R"("last_failure_reason":"nonzero: fatal: bad object",)"
         R"("last_failure_ts":"2026-03-02T14:03:05Z","recovered_aborts":4294967295,)"
         R"("consecutive_failures":3,"acked_ts":"2026-03-01T10:05:00Z",)"
         R"("remind_after_ts":"2026-03-08T10:00:00Z","last_prompted_ts":"2026-03-01T10:00:00Z",)"
         R"("remote_url":"https://example.com/notes.git","state":"remind-later")"),
     kFull},
    {"StateUnset",
     in_sync(R"("state":"unset","consecutive_failures":1)"),
     {.consecutive_failures = 1}},
    {"StateDeclined", in_sync(R"("state":"declined")"), {.state = SyncState::Declined}},
    {"StateRemindLater", in_sync(R"("state":"remind-later")"), {.state = SyncState::RemindLater}},
    {"StateFailing", in_sync(R"("state":"failing")"), {.state = SyncState::Failing}},
    {"StateCapitalised", in_sync(R"("state":"Enabled")"), kDefault},
    {"StateEmpty", in_sync(R"("state":"","recovered_aborts":1)"), kDefault},
    {"StateNull", in_sync(R"("state":null,"recovered_aborts":1)"), kDefault},
    {"StatePadded", in_sync(R"("state":" enabled")"), kDefault},
    {"StateUnderscore", in_sync(R"("state":"remind_later")"), kDefault},
    {"StateNumber", in_sync(R"("state":1)"), kDefault},
    {"StateArray", in_sync(R"("state":["enabled"])"), kDefault},
    {"StateMissingOthersRead",
     in_sync(R"("remote_url":"u","consecutive_failures":2)"),
     {.remote_url = "u", .consecutive_failures = 2}},
    {"UnknownKeysSkipped",
     in_sync(R"("State":"bogus","extra":[1,{"x":null}],"state":"enabled","x":{"y":-1.5})"),
     kEnabled},
    {"DuplicateKeyLaterWins", in_sync(R"("state":"declined","state":"enabled")"), kEnabled},
    {"DuplicateKeyLaterValidCounts", in_sync(R"("state":"bogus","state":"enabled")"), kEnabled},
    {"DuplicateKeyLaterInvalidFails", in_sync(R"("state":"enabled","state":"bogus")"), kDefault},
    {"DuplicateSyncMemberLaterWins",
     R"({"sync":{"state":"declined"},"other":1,"sync":{"state":"enabled"}})", kEnabled},
    {"StringEscapesDecoded",
     in_sync(R"("remote_url":"a\/b\u00e9\n\"\\\u0000\ud83d\ude00")"),
     {.remote_url = std::string("a/b\xC3\xA9\n\"\\\0\xF0\x9F\x98\x80"sv)}},
    {"LoneSurrogateEscape", in_sync(R"("state":"enabled","remote_url":"\ud800")"), kDefault},
    {"ArrayRecordFull",
     R"({"sync":["remind-later","https://example.com/notes.git","2026-03-01T10:00:00Z",)"
     R"("2026-03-08T10:00:00Z","2026-03-01T10:05:00Z",3,4294967295,"2026-03-02T14:03:05Z",)"
     R"("nonzero: fatal: bad object","2026-03-02T14:13:05Z"]})",
     kFull},
    {"ArrayRecordShort",
     R"({"sync":["enabled","u",null,null,null,7]})",
     {.state = SyncState::Enabled, .remote_url = "u", .consecutive_failures = 7}},
    {"ArrayRecordEmpty", R"({"sync":[]})", kDefault},
    {"ArrayRecordEleventhValue",
     R"({"sync":["enabled",null,null,null,null,0,0,null,null,null,null]})", kDefault},
    {"ArrayRecordBadValue", R"({"sync":["enabled",5]})", kDefault},
    {"StateObjectForm", in_sync(R"("state":{"declined":null})"), {.state = SyncState::Declined}},
    {"StateObjectFormInArray", R"({"sync":[{"enabled":null}]})", kEnabled},
    {"StateObjectFormNonNullValue", in_sync(R"("state":{"enabled":1})"), kDefault},
    {"StateObjectFormUnknownText", in_sync(R"("state":{"Enabled":null})"), kDefault},
    {"StateObjectFormTwoMembers", in_sync(R"("state":{"enabled":null,"declined":null})"), kDefault},
    {"StateObjectFormEmpty", in_sync(R"("state":{})"), kDefault},
};

// Every text field and every counter, each with its accepted and rejected forms; the
// expected record names the field through its own member, so a key read into the wrong
// field shows.
std::vector<LoadCase> field_cases() {
  struct TextKey {
    std::string key;
    // A pointer to the member lets one loop both write the key and set the expected field, for
    // every field of this type.
    Text SyncSettings::*member;
  };
  // The keys are listed by hand: a new text field of SyncSettings gets these cases only once it is
  // added here, and a new counter once it is added to counter_keys.
  const std::vector<TextKey> text_keys = {
      {"remote_url", &SyncSettings::remote_url},
      {"last_prompted_ts", &SyncSettings::last_prompted_ts},
      {"remind_after_ts", &SyncSettings::remind_after_ts},
      {"acked_ts", &SyncSettings::acked_ts},
      {"last_failure_ts", &SyncSettings::last_failure_ts},
      {"last_failure_reason", &SyncSettings::last_failure_reason},
      {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
  };
  struct CounterKey {
    std::string key;
    std::uint32_t SyncSettings::*member;
  };
  const std::vector<CounterKey> counter_keys = {
      {"consecutive_failures", &SyncSettings::consecutive_failures},
      {"recovered_aborts", &SyncSettings::recovered_aborts},
  };
  // For "acked_ts" and "null" this gives {"sync":{"state":"enabled","acked_ts":null}}. The state
  // is always the enabled one, so an accepted value leaves a record that differs from the default,
  // and a rejected value is seen to take the state down with it.
  const auto file_with = [](const std::string& key, std::string_view value) {
    return in_sync(R"("state":"enabled",")" + key + "\":" + std::string(value));
  };
  // Works for both kinds of field: `member` may point to a text or to a counter, and `value` is
  // moved into a copy of kEnabled.
  const auto enabled_with = [](auto member, auto value) {
    SyncSettings record = kEnabled;
    record.*member = std::move(value);
    return record;
  };
  std::vector<LoadCase> cases;
  for (const auto& [key, member] : text_keys) {
    cases.push_back({key + "_String", file_with(key, R"("v \u00e9")"),
                     enabled_with(member, Text("v \xC3\xA9"))});
    // An empty string is a value of its own and must not be turned into null.
    cases.push_back(
        {key + "_EmptyString", file_with(key, R"("")"), enabled_with(member, Text(""))});
    // Null is the absent value of a text field, so the expected record is kEnabled unchanged. A
    // counter has no such value, and null is among its rejected forms below.
    cases.push_back({key + "_Null", file_with(key, "null"), kEnabled});
    // Only the first element names std::pair: it fixes the element type of the list, and the
    // braced elements after it are converted to that type. Keep a named pair in the list when
    // editing it.
    for (const auto& [suffix, value] : {std::pair{"_Number", "5"},
                                        {"_Bool", "false"},
                                        {"_Array", R"(["x"])"},
                                        {"_Object", R"({"x":"y"})"}}) {
      cases.push_back({key + suffix, file_with(key, value), kDefault});
    }
  }
  for (const auto& [key, member] : counter_keys) {
    cases.push_back({key + "_Zero", file_with(key, "0"), enabled_with(member, 0U)});
    // Zero and 4294967295 are both ends of the accepted range, and both are included in it.
    cases.push_back(
        {key + "_Max", file_with(key, "4294967295"), enabled_with(member, 4294967295U)});
    // 4294967296 is one too many for 32 bits and must not wrap round to 0; 18446744073709551616
    // does not fit into 64 bits either. The form counts as well as the value: -0, 3.0 and 1e2 are
    // whole numbers but are refused, because only plain unsigned integers are accepted.
    for (const auto& [suffix, value] : {std::pair{"_TooLarge", "4294967296"},
                                        {"_Huge", "18446744073709551616"},
                                        {"_Negative", "-1"},
                                        {"_MinusZero", "-0"},
                                        {"_PointZero", "3.0"},
                                        {"_Fraction", "2.5"},
                                        {"_Exponent", "1e2"},
                                        {"_CapitalExponent", "1E2"},
                                        {"_Null", "null"},
                                        {"_String", R"("3")"},
                                        {"_Bool", "true"}}) {
      cases.push_back({key + suffix, file_with(key, value), kDefault});
    }
  }
  // Seven text keys with 7 cases each and two counters with 13 each make 49 + 26 = 75 cases.
  return cases;
}

// Instantiated twice with the same body: once for the table written by hand and once for the cases
// that field_cases builds.
class LoadTest : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, GivesTheRecordOrTheDefault) {
  const LoadCase& c = GetParam();
  // No content means that no file is made, whereas empty content makes an empty file; the table
  // has a case for each.
  if (c.content) {
    test::overwrite_file(file(), *c.content);
  }
  EXPECT_EQ(load_sync_settings(), c.expected);
  // Checked in one direction only: a default record may come from a missing file or from
  // {"sync":{}}, which are no problems, or from broken content, which is one.
  if (c.expected != kDefault) {
    EXPECT_EQ(sync_record_problem(), std::nullopt) << "a usable record has no problem";
  }
  // Loading never writes.
  if (c.content) {
    // The bytes are compared, so even a rewrite that kept the meaning and changed only the layout
    // would fail here.
    EXPECT_EQ(read_bytes(file()), *c.content);
  } else {
    EXPECT_FALSE(fs::exists(file()));
  }
}

INSTANTIATE_TEST_SUITE_P(Contents, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& param_info) { return param_info.param.name; });
INSTANTIATE_TEST_SUITE_P(Fields, LoadTest, ::testing::ValuesIn(field_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The path exists but cannot be read as a file. Loading has no way to return an error, so this too
// ends in the default record.
TEST_F(SettingsTest, LoadOfADirectoryNamedLikeTheFileGivesTheDefault) {
  fs::create_directory(file());
  EXPECT_EQ(load_sync_settings(), kDefault);
}

// What makes loading give the default record although the file holds something.
struct ProblemCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  // The complete message expected, or nullopt when there is nothing to complain about: no file,
  // blank content, no "sync" member, or a usable record.
  std::optional<std::string> problem;
};

void PrintTo(const ProblemCase& c, std::ostream* out) {
  *out << c.name;
}

// The messages quote the value that was rejected. For a repeated key that is the last one,
// "Enabled" and not "declined". A long value is cut after 40 characters: [" and 38 of the 50 x's,
// followed by three dots. In the array form the position gives the key, so a 5 in second place is
// reported as "remote_url". Eleven nulls are reported for their number, although a null state
// would be invalid as well.
const std::vector<ProblemCase> kProblemCases = {
    {"NoFile", std::nullopt, std::nullopt},
    {"Blank", " \n", std::nullopt},
    {"NoSyncMember", R"({"ui":{"theme":1}})", std::nullopt},
    {"DefaultRecord", in_sync(""), std::nullopt},
    {"UsableRecord", in_sync(R"("state":"failing","consecutive_failures":3)"), std::nullopt},
    {"NotJson", "{", "holds no JSON object"},
    {"TopLevelArray", "[]", "holds no JSON object"},
    {"StateCapitalised", in_sync(R"("state":"declined","state":"Enabled")"),
     R"(holds a member "sync" that is not a usable record ("state": "Enabled" is not a valid value))"},
    {"CounterNegative", in_sync(R"("state":"enabled","consecutive_failures":-1)"),
     R"(holds a member "sync" that is not a usable record ("consecutive_failures": -1 is not a valid value))"},
    {"LongValueCut", in_sync(R"("remote_url":[")" + std::string(50, 'x') + R"("])"),
     R"(holds a member "sync" that is not a usable record ("remote_url": [")" +
         std::string(38, 'x') + R"(... is not a valid value))"},
    {"ArrayBadValue", R"({"sync":["enabled",5]})",
     R"(holds a member "sync" that is not a usable record ("remote_url": 5 is not a valid value))"},
    {"ArrayTooLong", R"({"sync":[null,null,null,null,null,null,null,null,null,null,null]})",
     R"(holds a member "sync" that is not a usable record (11 values, more than the 10 of a record))"},
    {"SyncNull", R"({"sync":null})",
     R"(holds a member "sync" that is not a usable record (null is neither an object nor an array))"},
};

class ProblemTest : public SettingsTest, public ::testing::WithParamInterface<ProblemCase> {};

// Ties the two functions together: whenever sync_record_problem gives a reason, load_sync_settings
// must have fallen back to the default.
TEST_P(ProblemTest, SaysWhyTheStoredRecordCannotBeUsed) {
  const ProblemCase& c = GetParam();
  if (c.content) {
    test::overwrite_file(file(), *c.content);
  }
  EXPECT_EQ(sync_record_problem(), c.problem);
  if (c.problem) {
    EXPECT_EQ(load_sync_settings(), kDefault);
  }
}

INSTANTIATE_TEST_SUITE_P(Contents, ProblemTest, ::testing::ValuesIn(kProblemCases),
                         [](const auto& param_info) { return param_info.param.name; });

// Loading gives the default for a directory as it does for a missing file; here the two differ,
// since a directory is reported as a problem.
TEST_F(SettingsTest, ProblemOfADirectoryNamedLikeTheFile) {
  fs::create_directory(file());
  EXPECT_EQ(sync_record_problem(), "is not a regular file");
}

// --- saving -------------------------------------------------------------------------

struct SaveCase {
  std::string name;
  std::optional<std::string> existing;  // nullopt: no file
  SyncSettings record;
  // The whole file, byte for byte, so indentation, member order and the absence of a final line
  // end are all part of what is checked.
  std::string expected;
  // Set it only together with `existing`, which the test then dereferences to compare it with the
  // copy.
  bool sets_aside = false;  // the existing content is kept under another name
};

void PrintTo(const SaveCase& c, std::ostream* out) {
  *out << c.name;
}

// The result has the layout of a saved file whose only member is the given one: two spaces of
// indentation and no line end after the closing brace. The member's own inner lines must already
// be indented for that depth.
std::string sync_only(std::string_view member) {
  return "{\n  " + std::string(member) + "\n}";
}

// What remains after unusable content was set aside: none of its members are carried over, not
// even a readable "theme". It is copied into kSaveCases and has to be defined before it.
const std::string kEnabledOnly = sync_only(kEnabledMember);

const std::vector<SaveCase> kSaveCases = {
    {"NoFileDefaultRecord", std::nullopt, kDefault, std::string(kSample)},
    {"EmptyFile", "", kDefault, std::string(kSample)},
    {"WhiteSpaceFile", " \r\n\t", kDefault, std::string(kSample)},
    {"OtherMembersThenSync", R"({"theme":"dark","window":{"w":800,"h":600}})", kEnabled,
     "{\n  \"theme\": \"dark\",\n  \"window\": {\n    \"w\": 800,\n    \"h\": 600\n  },\n  " +
         std::string(kEnabledMember) + "\n}"},
    {"SyncFirstStaysFirst", R"({"sync":{"state":"declined"},"b":1,"a":[true,false,null]})",
     kEnabled,
     "{\n  " + std::string(kEnabledMember) +
         ",\n  \"b\": 1,\n  \"a\": [\n    true,\n    false,\n    null\n  ]\n}"},
    {"SyncInTheMiddleKeepsItsPlace", R"({"a":1,"sync":null,"z":2})", kEnabled,
     "{\n  \"a\": 1,\n  " + std::string(kEnabledMember) + ",\n  \"z\": 2\n}"},
    {"NestedMembersAndEmptyContainers",
     R"({"deep":{"a":[1,[2,[]],{}],"b":{"c":{"d":"x","e":{}}}},"e":[],"o":{}})", kEnabled,
     R"({
  "deep": {
    "a": [
      1,
      [
        2,
        []
      ],
      {}
    ],
    "b": {
      "c": {
        "d": "x",
        "e": {}
      }
    }
  },
  "e": [],
  "o": {},
  )" + std::string(kEnabledMember) +
         "\n}"},
    {"StringEscapesRewritten",
     R"({"s":"\u001F\/\u00e9\"\\\b\f\n\r\t\u0000\u007f\u0080","t":")"
     "\xC3\xA9/\x7F"
     R"("})",
     kEnabled,
     R"({
  "s": "\u001f/)"
     "\xC3\xA9"
     R"(\"\\\b\f\n\r\t\u0000)"
     "\x7F\xC2\x80"
     R"(",
  "t": ")"
     "\xC3\xA9/\x7F"
     R"(",
  )" + std::string(kEnabledMember) +
         "\n}"},
    {"IntegersStayIntegers", R"({"n":[0,-0,18446744073709551615,-9223372036854775808,42,0.5]})",
     kEnabled,
     "{\n  \"n\": [\n    0,\n    0,\n    18446744073709551615,\n    -9223372036854775808,\n"
     "    42,\n    0.5\n  ],\n  " +
         std::string(kEnabledMember) + "\n}"},
    {"DuplicateKeysInOtherMembers", R"({"a":1,"b":{"x":1,"x":2},"a":3})", kEnabled,
     "{\n  \"a\": 3,\n  \"b\": {\n    \"x\": 2\n  },\n  " + std::string(kEnabledMember) + "\n}"},
    {"SyncRewrittenWithTheTenKeysInOrder",
     R"({"sync":{"next_retry_after_ts":"t","extra":1,"state":"failing","remote_url":"old"}})",
     kFull, R"({
  "sync": {
    "state": "remind-later",
    "remote_url": "https://example.com/notes.git",
    "last_prompted_ts": "2026-03-01T10:00:00Z",
    "remind_after_ts": "2026-03-08T10:00:00Z",
    "acked_ts": "2026-03-01T10:05:00Z",
    "consecutive_failures": 3,
    "recovered_aborts": 4294967295,
    "last_failure_ts": "2026-03-02T14:03:05Z",
    "last_failure_reason": "nonzero: fatal: bad object",
    "next_retry_after_ts": "2026-03-02T14:13:05Z"
  }
})"},
    {"RecordTextsEscaped",
     std::nullopt,
     {.state = SyncState::Failing,
      .remote_url = std::string("q\"b\\s/\x01\x1F\b\f\n\r\t\x7F\0"sv),
      .last_prompted_ts = "",
      .last_failure_reason = "io: \xC3\xA9\xF0\x9F\x98\x80"},
     R"({
  "sync": {
    "state": "failing",
    "remote_url": "q\"b\\s/\u0001\u001f\b\f\n\r\t)"
     "\x7F"
     R"(\u0000",
    "last_prompted_ts": "",
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": "io: )"
     "\xC3\xA9\xF0\x9F\x98\x80"
     R"(",
    "next_retry_after_ts": null
  }
})"},
    {"CorruptTopLevelArray", R"([{"sync":{"state":"declined"}}])", kEnabled, kEnabledOnly, true},
    {"CorruptSyntax", R"({"theme":"dark",})", kEnabled, kEnabledOnly, true},
    {"CorruptByteOrderMark", "\xEF\xBB\xBF{\"theme\":\"dark\"}", kEnabled, kEnabledOnly, true},
    {"CorruptUtf8", "{\"theme\":\"\xC0\xAF\"}", kEnabled, kEnabledOnly, true},
    {"CorruptNulByte", std::string("{}\0"sv), kEnabled, kEnabledOnly, true},
    {"CorruptNumberTopLevel", "7", kEnabled, kEnabledOnly, true},
};

class SaveTest : public SettingsTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveTest, WritesTheExactText) {
  const SaveCase& c = GetParam();
  if (c.existing) {
    test::overwrite_file(file(), *c.existing);
  }
  // Fatal on failure, because the comparisons below describe the file of a finished save.
  ASSERT_TRUE(save_sync_settings(c.record).has_value());
  EXPECT_EQ(read_bytes(file()), c.expected);

  // Nothing else is left in the directory: no temporary file, and a set-aside copy only of
  // content that could not be used, holding exactly that content.
  const std::vector<std::string> copies = set_aside_copies();
  if (c.sets_aside) {
    // Fatal, so that copies.front() is never called on an empty list.
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_EQ(read_bytes(home() / copies.front()), *c.existing);
  } else {
    // set_aside_copies returns every entry but settings.json, so an empty list also proves that no
    // temporary or lock file was left.
    EXPECT_TRUE(copies.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SaveTest, ::testing::ValuesIn(kSaveCases),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(SettingsTest, SaveCreatesAMissingHomeDirectory) {
  // Neither "a" nor "b" exists, so the save has to create more than one level.
  const fs::path nested = home() / "a" / "b";
  // Set on top of the fixture's value for this test alone; file() still names the path in the
  // outer directory, so the check below spells out its own path.
  const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(nested));
  ASSERT_TRUE(save_sync_settings(kDefault).has_value());
  EXPECT_EQ(read_bytes(nested / "settings.json"), kSample);
}

// --- round trip ---------------------------------------------------------------------

struct RoundTripCase {
  std::string name;
  SyncSettings record;
};

void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.name;
}

class RoundTripTest : public SettingsTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, LoadGivesBackTheSavedRecord) {
  const SyncSettings& record = GetParam().record;
  // Another member is present from the start, so the save has to merge the record into existing
  // content and not merely write a new file.
  test::overwrite_file(file(), R"({"other":{"keep":[1,"two",{}]}})");
  ASSERT_TRUE(save_sync_settings(record).has_value());
  const std::string first = read_bytes(file());
  EXPECT_EQ(load_sync_settings(), record);

  // A second save of the same record changes nothing, the other member included.
  ASSERT_TRUE(save_sync_settings(record).has_value());
  // Saving must settle after one round: if the layout or the place of a member shifted with each
  // save, the second text would differ from the first.
  EXPECT_EQ(read_bytes(file()), first);
  EXPECT_TRUE(first.starts_with("{\n  \"other\": {\n    \"keep\": [\n      1,"));
  // The file ends with its closing brace, as kSample does.
  EXPECT_FALSE(first.ends_with("\n"));
}

// The values are those that a careless round trip would lose: empty texts that must not come back
// as null, a counter at its upper limit, characters beyond 16 bits, and a text with a NUL inside,
// which the sv suffix keeps from ending early.
INSTANTIATE_TEST_SUITE_P(
    Records, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"Default", kDefault}, RoundTripCase{"Enabled", kEnabled},
        RoundTripCase{"EveryField", kFull},
        RoundTripCase{"Declined", {.state = SyncState::Declined}},
        RoundTripCase{"SaturatedCounter",
                      {.state = SyncState::Failing,
                       .consecutive_failures = 4294967295U,
                       .last_failure_reason = "remote-404"}},
        RoundTripCase{"EmptyTexts",
                      {.remote_url = "",
                       .last_prompted_ts = "",
                       .remind_after_ts = "",
                       .acked_ts = "",
                       .last_failure_ts = "",
                       .last_failure_reason = "",
                       .next_retry_after_ts = ""}},
        RoundTripCase{"NonAsciiAndControlCharacters",
                      {.state = SyncState::RemindLater,
                       .remote_url = "ssh://h\xC3\xB6st/r\xC3\xA9po \xE6\x97\xA5\xF0\x9F\x98\x80",
                       .recovered_aborts = 1,
                       .last_failure_reason = std::string("a\0b\x01\x1F\x7F\"\\/\b\f\n\r\t"sv)}}),
    [](const auto& param_info) { return param_info.param.name; });

// --- setting unusable content aside -------------------------------------------------

TEST_F(SettingsTest, EachUnusableFileIsKeptUnderItsOwnName) {
  // The first text is no valid JSON because of its comma, the second is valid but no object. Both
  // count as unusable.
  const std::string first = R"({"theme":"dark",})";
  const std::string second = "[\"second\"]";
  test::overwrite_file(file(), first);
  ASSERT_TRUE(save_sync_settings(kEnabled).has_value());
  test::overwrite_file(file(), second);
  // The two saves can fall into the same second and so into the same time stamp; the second copy
  // must then get a name of its own and not replace the first.
  ASSERT_TRUE(save_sync_settings(kEnabled).has_value());

  EXPECT_EQ(read_bytes(file()), kEnabledOnly);
  std::vector<std::string> contents;
  for (const std::string& name : set_aside_copies()) {
    contents.push_back(read_bytes(home() / name));
  }
  // The names do not tell which copy is which, so the contents are sorted before the comparison.
  // '[' sorts before '{', which puts the second text first.
  std::ranges::sort(contents);
  EXPECT_EQ(contents, (std::vector<std::string>{second, first}));
}

// --- failed saves -------------------------------------------------------------------

TEST_F(SettingsTest, SaveOverADirectoryFailsAndLeavesNothingBehind) {
  fs::create_directory(file());
  // The file inside shows that the save neither emptied the directory nor put something else in
  // its place.
  test::overwrite_file(file() / "inside", "kept");

  const auto result = save_sync_settings(kEnabled);
  ASSERT_FALSE(result.has_value());
  // The failure comes from the operating system, so its code must be passed on; compare the record
  // that cannot be rendered, where there is none.
  EXPECT_TRUE(result.error().os_code.has_value()) << result.error();
  // The directory is the only entry: the failed save has cleaned up its temporary file and has not
  // set the directory aside.
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_bytes(file() / "inside"), "kept");
  EXPECT_EQ(load_sync_settings(), kDefault);
}

// A save killed before its temporary file was moved into place leaves that file behind; the
// next save removes it. A temporary file of a running process (this one) stays, and so do
// names that are not the settings file's temporaries.
TEST_F(SettingsTest, SaveRemovesTemporaryFilesOfEndedProcesses) {
  // Above the largest process id of Linux (2^22) and odd, which no Windows id is.
  const std::string ended = "settings.json.tmp-4194305-17";
  // Carries this process's own id, so its owner is still running and the save must leave it alone,
  // as it might be in use.
  const std::string running =
      "settings.json.tmp-" + std::to_string(detail::current_process_id()) + "-17";
  // Each name misses the pattern in one way: another file's name in front, no process id, or a
  // process id without the number after it.
  const std::vector<std::string> unrelated{"other.json.tmp-4194305-17", "settings.json.tmp-x",
                                           "settings.json.tmp-4194305"};
  for (const std::string& name : unrelated) {
    test::overwrite_file(home() / name, "partial");
  }
  test::overwrite_file(home() / ended, "partial");
  test::overwrite_file(home() / running, "partial");

  ASSERT_TRUE(save_sync_settings(kEnabled).has_value());
  std::vector<std::string> expected = unrelated;
  expected.emplace_back("settings.json");
  expected.push_back(running);
  // The comparison is of sequences, so the expected names are put in the sorted order in which the
  // entries are listed.
  std::ranges::sort(expected);
  EXPECT_EQ(entries(), expected);
}

TEST_F(SettingsTest, HomePathNamingAPlainFile) {
  const fs::path plain = home() / "plain";
  test::overwrite_file(plain, "not a directory");
  // Every path below OZK_HOME now leads through a plain file, so settings.json can be neither
  // found nor created.
  const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(plain));

  EXPECT_EQ(load_sync_settings(), kDefault);
  const auto result = save_sync_settings(kEnabled);
  ASSERT_FALSE(result.has_value());
#ifndef _WIN32
  // The kind is checked only outside Windows; there, the test asks no more than that the save
  // fails.
  EXPECT_EQ(result.error().kind, IoErrorKind::NotADirectory) << result.error();
#endif
  EXPECT_EQ(read_bytes(plain), "not a directory");
  EXPECT_EQ(entries(), std::vector<std::string>{"plain"});
}

TEST_F(SettingsTest, RecordThatCannotBeRenderedIsReportedAndNothingWritten) {
  ASSERT_TRUE(save_sync_settings(kFull).has_value());
  const std::string before = read_bytes(file());

  // The byte FF never occurs in UTF-8, so the record has no valid JSON form.
  const auto result = save_sync_settings(SyncSettings{.remote_url = "bad \xFF byte"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
  // No system call failed, so there is no system code: the error arises while the text is made,
  // before the stored file is touched.
  EXPECT_FALSE(result.error().os_code.has_value());
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

// Makes the final step of the next save fail while it lives.
#ifdef _WIN32
// The file held open without FILE_SHARE_DELETE, as an editor or a virus scanner may hold it:
// it stays readable, but nothing can be moved over it.
class WriteBlocker {
 public:
  // The file must exist, because OPEN_EXISTING does not create it. If opening fails, active() is
  // false and the test stops there instead of running without a blocker.
  explicit WriteBlocker(const fs::path& file)
      : handle_(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~WriteBlocker() {
    if (active())
      CloseHandle(handle_);
  }
  // A copy would close the same handle a second time.
  WriteBlocker(const WriteBlocker&) = delete;
  WriteBlocker& operator=(const WriteBlocker&) = delete;
  [[nodiscard]] bool active() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};
#else
// Writes beyond 4096 bytes fail with EFBIG instead of raising SIGXFSZ; a limit that holds
// for root as well.
class WriteBlocker {
 public:
  // The signal is ignored before the limit is lowered. In the other order, a write beyond the
  // limit in between would end the process, as that is the default action of SIGXFSZ.
  explicit WriteBlocker(const fs::path& /*file*/)
      : previous_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit changes. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    lowered.rlim_cur = 4096;
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  // Undoes the constructor's steps in reverse: the limit goes back up first, and only then does
  // the signal get its earlier handler again. The limit covers the whole process, so the object
  // should live no longer than the one save it is meant for.
  ~WriteBlocker() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    static_cast<void>(std::signal(SIGXFSZ, previous_handler_));
  }
  // Limit and handler belong to the process, and a copy would restore them a second time, perhaps
  // while the first object still needs them lowered.
  WriteBlocker(const WriteBlocker&) = delete;
  WriteBlocker& operator=(const WriteBlocker&) = delete;
  [[nodiscard]] bool active() const { return active_; }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
  bool active_ = false;
};
#endif

TEST_F(SettingsTest, FailedWriteKeepsTheOldFileWhole) {
  ASSERT_TRUE(save_sync_settings(kFull).has_value());
  const std::string before = read_bytes(file());
  // 64 KiB of text is 65536 bytes, far beyond the limit of 4096, so on POSIX the write fails
  // partway through. On Windows the size plays no part, since there the move into place fails.
  const SyncSettings larger{.remote_url = std::string(std::size_t{64} * 1024, 'x')};

  // Declared outside the block so that it outlives the blocker: the checks and clean-up afterwards
  // run without the limit or the open handle.
  std::expected<void, IoError> result;
  {
    const WriteBlocker blocker(file());
    // Without this check the save would simply succeed if the blocker had not taken hold, and the
    // failure below would point at the wrong cause.
    ASSERT_TRUE(blocker.active());
    result = save_sync_settings(larger);
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().os_code.has_value()) << result.error();
  // The new text goes into a temporary file first, so a write that breaks off never touches the
  // stored one.
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(load_sync_settings(), kFull);
}

TEST_F(SettingsTest, ReplacedFileKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits; the replaced file gets the access "
                  "rules that its directory passes on";
#else
  test::overwrite_file(file(), "{}");
  // This is 0640, chosen to differ from the 0600 that a new file gets; otherwise a save that
  // ignored the old permissions would pass as well.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(save_sync_settings(kEnabled).has_value());
  EXPECT_EQ(fs::status(file()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

TEST_F(SettingsTest, LinkedFileIsReplacedWhereItLies) {
#ifdef _WIN32
  GTEST_SKIP() << "the mingw-w64 C++ runtime does not implement std::filesystem::create_symlink, "
                  "and Windows symbolic links need a privilege that tests do not have";
#else
  const fs::path real = home() / "real";
  fs::create_directory(real);
  test::overwrite_file(real / "settings.json", R"({"theme":"dark"})");
  // The target is relative and is resolved from the directory that holds the link, which gives
  // home()/real/settings.json.
  fs::create_symlink(fs::path("real") / "settings.json", file());

  ASSERT_TRUE(save_sync_settings(kEnabled).has_value());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_bytes(real / "settings.json"),
            "{\n  \"theme\": \"dark\",\n  " + std::string(kEnabledMember) + "\n}");
  // The temporary file was made beside the target, so this is the directory where a leftover would
  // lie.
  EXPECT_EQ(test::entry_names(real), std::vector<std::string>{"settings.json"});
#endif
}

// How settings.json links to the file that a save writes: each case makes the links in the
// home directory and gives the file at their end, in the directory "real".
struct LinkCase {
  std::string name;
  // Called after the directory "real" has been made, and the target too if the case has one, so a
  // case may place further links inside "real".
  std::function<void(const fs::path& home)> make_links;
  // If false, the links end at a name that does not exist yet, and the first save or update has to
  // create the file there.
  bool target_exists;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.name;
}

const std::vector<LinkCase> kLinkCases = {
    {"RelativeLink",
     [](const fs::path& home) {
       fs::create_symlink(fs::path("real") / "ozk.json", home / "settings.json");
     },
     true},
    {"AbsoluteLink",
     [](const fs::path& home) {
       fs::create_symlink(home / "real" / "ozk.json", home / "settings.json");
     },
     true},
    {"ChainedLinks",
     [](const fs::path& home) {
       // The chain runs from settings.json to hop, to real/next, to real/ozk.json. Each relative
       // target is resolved from the directory of its own link; resolving the last one from the
       // home directory would give ozk.json beside settings.json.
       fs::create_symlink("hop", home / "settings.json");
       fs::create_symlink(fs::path("real") / "next", home / "hop");
       fs::create_symlink("ozk.json", home / "real" / "next");  // relative to real/
     },
     true},
    {"DanglingLink",
     [](const fs::path& home) {
       // The same link as in the first case, but with no file at its end.
       fs::create_symlink(fs::path("real") / "ozk.json", home / "settings.json");
     },
     false},
};

class LinkedFileTest : public SettingsTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the mingw-w64 C++ runtime does not implement std::filesystem::create_symlink";
#else
    // Comes first, because both the target and the link "next" of the chained case are made in
    // this directory.
    fs::create_directory(real());
    if (GetParam().target_exists) {
      test::overwrite_file(target(), R"({"theme":"dark","sync":{"recovered_aborts":4}})");
    }
    GetParam().make_links(home());
    // Kept so that the tests can show the link to be the same one, and not a new link that happens
    // to lead to the same file.
    link_text_ = fs::read_symlink(file()).string();
#endif
  }

  [[nodiscard]] fs::path real() const {
    return home() / "real";
  }
  [[nodiscard]] fs::path target() const {
    return real() / "ozk.json";
  }

  std::string link_text_;
};

// The lock guards the file written, the link stays a link, and the temporary file lay beside
// the target.
TEST_P(LinkedFileTest, UpdateWritesTheLinkedFileUnderItsLock) {
  const auto updated = update_sync_settings([](SyncSettings& s) { ++s.recovered_aborts; });

  ASSERT_TRUE(updated.has_value()) << updated.error();
  // An existing target holds 4, which the update raises to 5. A dangling link has no record, so
  // the update starts from the default of 0 and gives 1.
  const std::uint32_t expected = GetParam().target_exists ? 5 : 1;
  EXPECT_EQ(updated->recovered_aborts, expected);
  ASSERT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::read_symlink(file()).string(), link_text_);
  // symlink_status does not follow links, so this holds only if the target itself is a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target())));
  EXPECT_EQ(load_sync_settings().recovered_aborts, expected);
  if (GetParam().target_exists) {
    EXPECT_NE(read_bytes(target()).find(R"("theme": "dark")"), std::string::npos);
  }
  std::vector<std::string> in_real = test::entry_names(real());
  // Only the chained case has this link; removing it lets one expected list serve all cases.
  std::erase(in_real, "next");
  // The lock file stays after an update, and no temporary file does.
  EXPECT_EQ(in_real, (std::vector<std::string>{"ozk.json", "ozk.json.lock"}));
  // Compares the files themselves and not the spelling of their paths, which may differ when one
  // of them leads through links.
  EXPECT_TRUE(fs::equivalent(settings_lock_path(), real() / "ozk.json.lock"));
  // A lock beside the link would guard nothing for a process that reaches the same file directly
  // or through another link.
  EXPECT_FALSE(fs::exists(home() / "settings.json.lock"));
}

TEST_P(LinkedFileTest, SaveKeepsTheLink) {
  ASSERT_TRUE(save_sync_settings(kEnabled).has_value());
  ASSERT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::read_symlink(file()).string(), link_text_);
  EXPECT_EQ(load_sync_settings(), kEnabled);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedFileTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& param_info) { return param_info.param.name; });

#ifndef _WIN32
// Nothing is created where the link's maker made no directory, and no regular file takes
// the link's place.
TEST_F(SettingsTest, LinkIntoAMissingDirectoryFailsAndStaysALink) {
  // The home directory exists but "gone" does not. Unlike a missing home directory, which a save
  // creates, a missing directory behind a link is an error.
  fs::create_symlink(fs::path("gone") / "ozk.json", file());

  const auto updated = update_sync_settings([](SyncSettings& s) { ++s.recovered_aborts; });

  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, IoErrorKind::NotFound) << updated.error();
  EXPECT_EQ(save_sync_settings(kEnabled).error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_FALSE(fs::exists(home() / "gone"));
}

TEST_F(SettingsTest, LinksInACircleFailAndStayLinks) {
  // settings.json leads to other and other back to settings.json, so following the links never
  // reaches a file. Both functions must report this and not loop or replace one of the links.
  fs::create_symlink("other", file());
  fs::create_symlink("settings.json", home() / "other");

  const auto updated = update_sync_settings([](SyncSettings&) {});

  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, IoErrorKind::FilesystemLoop) << updated.error();
  EXPECT_EQ(save_sync_settings(kEnabled).error().kind, IoErrorKind::FilesystemLoop);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(fs::is_symlink(home() / "other"));
}
#endif

// --- who may read and write the file ------------------------------------------------

#ifndef _WIN32
// "0640", or "missing".
std::string mode_text(const fs::path& path) {
  // stat follows links, so for a link this gives the mode of the file at its end.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return "missing";
  }
  std::array<char, 8> text{};
  // The mask 07777 drops the bits for the file type and keeps the permissions with the set-id and
  // sticky bits. Four octal digits and the closing NUL fit into the 8 bytes. The cast matches %o,
  // since the type behind mode_t differs between systems.
  static_cast<void>(std::snprintf(text.data(), text.size(), "%04o",
                                  static_cast<unsigned>(status.st_mode & 07777)));
  return text.data();
}

struct ModeCase {
  std::string name;
  mode_t umask;
  std::optional<mode_t> existing;  // nullopt: no file yet
  std::string expected;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.name;
}

// A new file is 0600 even with a umask of 0, which by itself would hold nothing back. An existing
// mode is kept whatever the umask: creating a file with 0640 under 077 would give 0640 & ~077 =
// 0600, so the mode has to be set explicitly. 0604 shows that the bits are copied one by one and
// not rounded to a usual mode.
const std::vector<ModeCase> kModeCases = {
    {"NewFileUmask022", 022, std::nullopt, "0600"}, {"NewFileUmask077", 077, std::nullopt, "0600"},
    {"NewFileUmask000", 0, std::nullopt, "0600"},   {"Existing0640Umask022", 022, 0640, "0640"},
    {"Existing0640Umask077", 077, 0640, "0640"},    {"Existing0600Umask000", 0, 0600, "0600"},
    {"Existing0604Umask022", 022, 0604, "0604"},
};

class FileModeTest : public SettingsTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void SetUp() override {
    if (GetParam().existing) {
      test::overwrite_file(file(), "{}");
      // chmod is not subject to the umask, which is already in force here, so the file gets
      // exactly the mode of the case.
      ASSERT_EQ(::chmod(file().c_str(), *GetParam().existing), 0);
    }
  }

 private:
  // Set while the fixture is constructed, before SetUp, so it applies to the file made there as
  // well as to the save.
  test::ScopedUmask umask_{GetParam().umask};
};

TEST_P(FileModeTest, SavedFileHasTheModeOfTheOneItReplacesOrOwnerOnly) {
  ASSERT_TRUE(save_sync_settings(kFull).has_value());
  EXPECT_EQ(mode_text(file()), GetParam().expected);
}

// The secret is in the temporary file before it is moved into place: from its creation on,
// it may be no more open than the file will be.
TEST_P(FileModeTest, TemporaryFileHasTheFinalModeBeforeItsContentIsWritten) {
  const fs::path temporary = home() / "settings.json.tmp-1-1";
  // The third argument is the file to be replaced, from which the new one takes its mode. In the
  // cases without an existing file it names nothing, and the result must be 0600.
  ASSERT_TRUE(detail::write_new_file(temporary, "secret", file()).has_value());
  EXPECT_EQ(mode_text(temporary), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(SettingsTest, ExistingHomeDirectoryKeepsItsMode) {
  // An unusual mode: a directory made anew under the umask 077 would have 0700 at most, so 0751
  // can only be the mode it had before.
  ASSERT_EQ(::chmod(home().c_str(), 0751), 0);
  const test::ScopedUmask umask(077);
  ASSERT_TRUE(save_sync_settings(kDefault).has_value());
  EXPECT_EQ(mode_text(home()), "0751");
}

TEST_F(SettingsTest, ReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may make a file that another user owns";
  }
  test::overwrite_file(file(), "{}");
  // The ids differ from root's 0. A file newly made by root would normally belong to user 0, so
  // the save has to hand it over explicitly.
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  ASSERT_TRUE(save_sync_settings(kEnabled).has_value());
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534U);
  EXPECT_EQ(status.st_gid, 65534U);
  EXPECT_EQ(mode_text(file()), "0640");
}

// Files given to this id must belong to the user that test::run_as_nobody switches to, or the
// cases for a file's own owner would not be what they claim.
constexpr uid_t kNobody = 65534;

// Runs `action` as a user whom permission bits bind and returns what it reports: in this
// process when it is not root's, else in a child process that has become the user nobody,
// which first checks that it can reach `home`. "skip: <reason>" when it cannot.
std::string run_unprivileged(const fs::path& home, const std::function<std::string()>& action) {
  // Permission bits already bind this process, so the action runs here and no child is needed.
  if (::geteuid() != 0) {
    return action();
  }
  // Only the returned text comes back from the child, so an action should put its findings into
  // that text and leave the checks to the caller.
  return test::run_as_nobody([&] {
    return ::access(home.c_str(), R_OK | W_OK | X_OK) != 0
               ? "skip: the user nobody cannot reach " + path_to_text(home)
               : action();
  });
}

// A file of a group that the saving user is not in: the new file cannot take the group over,
// and the rights that the old group had must not pass to the user's own group.
TEST_F(SettingsTest, GroupThatCannotBeTakenOverGetsNoRights) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may give a file to a group that its owner is not in";
  }
  test::overwrite_file(file(), "{}");
  // The child must be able to create and move files in the home directory, so that goes to nobody.
  // The file belongs to nobody too but keeps group 0, which that user is not meant to be in.
  ASSERT_EQ(::chown(home().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(file().c_str(), kNobody, 0), 0);
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  const std::string outcome = run_unprivileged(home(), [] {
    const auto saved = save_sync_settings(kEnabled);
    return saved ? std::string("saved") : std::string(to_text(saved.error().kind));
  });
  if (outcome.starts_with("skip: ")) {
    GTEST_SKIP() << outcome.substr(6);
  }
  ASSERT_EQ(outcome, "saved");
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_NE(status.st_gid, 0U);
  // Of 0640 only the owner's part is left: the 4 was meant for group 0 and may not be handed to
  // whatever group the new file has.
  EXPECT_EQ(mode_text(file()), "0600");
}
#endif

struct AccessCase {
  std::string name;
  // Set last, once the content and the owner are in place.
  fs::perms mode;
  bool other_owner;   // left behind by a run as another user (root)
  bool windows_case;  // holds on Windows, where the mode becomes the read-only attribute
  // What loading gives to the user who also tries the save: the stored record if the mode lets
  // that user read, otherwise the default.
  SyncSettings expected_load;
};

void PrintTo(const AccessCase& c, std::ostream* out) {
  *out << c.name;
}

// The stored state is neither the default nor the enabled one that the test tries to save, so each
// possible outcome can be recognized.
constexpr std::string_view kDeclinedContent = R"({"theme":"dark","sync":{"state":"declined"}})";
const SyncSettings kDeclined{.state = SyncState::Declined};

// In all these cases the saving user may write to the directory, so moving a new file over the old
// one would work by itself. The save must refuse nevertheless, going by the access to the file:
// even a file of another user that is readable by all gives PermissionDenied.
const std::vector<AccessCase> kAccessCases = {
    {"NoPermissions", fs::perms::none, false, false, kDefault},
    {"WriteOnly", fs::perms::owner_write, false, false, kDefault},
    {"ReadOnly", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, false,
     true, kDeclined},
    {"ReadOnlyForTheOwner", fs::perms::owner_read, false, false, kDeclined},
    {"PrivateToAnotherUser", fs::perms::owner_read | fs::perms::owner_write, true, false, kDefault},
    {"ReadableFileOfAnotherUser",
     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
         fs::perms::others_read,
     true, false, kDeclined},
};

class FileAccessTest : public SettingsTest, public ::testing::WithParamInterface<AccessCase> {
 protected:
  // Gives the owner access again even if the test stopped early, since the read-only attribute on
  // Windows would keep the file from being deleted. Errors are dropped, because after a skipped
  // case there may be no file.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write, ignored);
  }
};

// A file that cannot be read or written is not unusable content to be set aside: the save
// fails as a rewrite in place would, and the file stays as it is.
TEST_P(FileAccessTest, SaveFailsWithPermissionDeniedAndChangesNothing) {
  const AccessCase& c = GetParam();
#ifdef _WIN32
  if (!c.windows_case) {
    GTEST_SKIP() << "Windows files have no permission bits or owners: only the read-only "
                    "attribute keeps a process from writing a file";
  }
#else
  const bool root = ::geteuid() == 0;
  if (c.other_owner && !root) {
    GTEST_SKIP() << "only root may make a file that another user owns";
  }
#endif
  test::overwrite_file(file(), kDeclinedContent);
#ifndef _WIN32
  if (root) {
    // The child needs a directory in which it may write. With other_owner the file alone stays
    // with root; otherwise it goes to nobody, so that the mode is all that stands in the way.
    ASSERT_EQ(::chown(home().c_str(), kNobody, kNobody), 0);
    if (!c.other_owner) {
      ASSERT_EQ(::chown(file().c_str(), kNobody, kNobody), 0);
    }
  }
#endif
  // Only after the file was written and given away, as some of these modes would stop a process
  // without root's rights from writing it.
  fs::permissions(file(), c.mode);
  // Reports as text because it may run in a child process. A right outcome is the bare kind of the
  // error; a wrong record adds "another record; " in front, so the single comparison below checks
  // both load and save.
  const auto load_and_save = [&] {
    // Loads before the save, which would change the record if it went through by mistake.
    const std::string loaded = load_sync_settings() == c.expected_load ? "" : "another record; ";
    const auto saved = save_sync_settings(kEnabled);
    return loaded + (saved ? "saved" : std::string(to_text(saved.error().kind)));
  };
#ifdef _WIN32
  const std::string outcome = load_and_save();
#else
  const std::string outcome = run_unprivileged(home(), load_and_save);
  if (outcome.starts_with("skip: ")) {
    GTEST_SKIP() << outcome.substr(6);
  }
#endif
  EXPECT_EQ(outcome, "PermissionDenied");
  // Checked before the next line changes the permissions so that the content can be read back.
  EXPECT_EQ(fs::status(file()).permissions(), c.mode);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_bytes(file()), kDeclinedContent);
  // Rules out both a set-aside copy and a temporary file.
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

INSTANTIATE_TEST_SUITE_P(Files, FileAccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto& param_info) { return param_info.param.name; });

// --- printing -----------------------------------------------------------------------

TEST(SyncStatePrinting, TextFormsRoundTrip) {
  // The states are listed by hand; a new one is covered only after it is added here.
  for (const SyncState state : {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                                SyncState::RemindLater, SyncState::Failing}) {
    EXPECT_EQ(sync_state_from_text(to_text(state)), state);
    std::ostringstream out;
    out << state;
    EXPECT_EQ(out.str(), to_text(state));
  }
  EXPECT_EQ(to_text(SyncState::RemindLater), "remind-later");
  // Reading is exact about case, in line with the load case for a capitalised state.
  EXPECT_EQ(sync_state_from_text("Enabled"), std::nullopt);
}

TEST(SyncSettingsPrinting, ShowsEveryFieldByName) {
  std::ostringstream out;
  out << SyncSettings{.state = SyncState::Failing, .remote_url = "a\"b", .recovered_aborts = 2};
  // Members left out appear as null or 0 and not as gaps, and a quote inside a text is escaped:
  // a"b is shown as "a\"b".
  EXPECT_EQ(out.str(),
            R"(SyncSettings { state: "failing", remote_url: "a\"b", last_prompted_ts: null, )"
            R"(remind_after_ts: null, acked_ts: null, consecutive_failures: 0, )"
            R"(recovered_aborts: 2, last_failure_ts: null, last_failure_reason: null, )"
            R"(next_retry_after_ts: null })");
}

}  // namespace
}  // namespace ozk
