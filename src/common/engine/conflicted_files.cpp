#include "common/engine/conflicted_files.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/engine/working_copy_git.hpp"
#include "common/runner/path_argument.hpp"
#include "common/store/file.hpp"
#include "common/store/json_record.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"

namespace ozk {
namespace detail {
namespace {

namespace fs = std::filesystem;

// Path -> when a sync last named it, for each kind of notice.
using Notices = std::map<std::string, std::string, std::less<>>;
struct NoticeRecord {
  Notices conflicts;
  Notices repositories;
  friend bool operator==(const NoticeRecord&, const NoticeRecord&) = default;
};
constexpr std::string_view kConflictsKey = "conflicts";
constexpr std::string_view kRepositoriesKey = "repositories";

fs::path notices_file(const SyncSession& s) {
  return s.location.git_dir / kConflictNoticesName;
}

Notices notices_from_json(const Json& root, std::string_view key) {
  Notices notices;
  const auto member = root.find(key);
  if (member == root.end() || !member->is_object())
    return notices;
  for (const auto& [path, when] : member->items()) {
    if (when.is_string())
      notices.emplace(path, when.get<std::string>());
  }
  return notices;
}

NoticeRecord load_notices(const fs::path& file) {
  const std::optional<std::string> content = read_whole_file(file);
  const std::optional<Json> root = content ? parse_strictly(*content) : std::nullopt;
  if (!root || !root->is_object())
    return {};
  return NoticeRecord{.conflicts = notices_from_json(*root, kConflictsKey),
                      .repositories = notices_from_json(*root, kRepositoriesKey)};
}

std::string notices_json(const NoticeRecord& record) {
  Json root = Json::object();
  for (const auto& [key, notices] : {std::pair{kConflictsKey, &record.conflicts},
                                     std::pair{kRepositoriesKey, &record.repositories}}) {
    Json object = Json::object();
    for (const auto& [path, when] : *notices)
      object[path] = when;
    root[std::string(key)] = std::move(object);
  }
  return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Never named, or not within the interval; a time ahead of now (a clock set back) must not
// silence the notice for long.
bool notice_due(const Notices& notices, std::string_view path, UtcTime now) {
  const auto said = notices.find(path);
  const std::optional<UtcTime> at =
      said == notices.end() ? std::nullopt : parse_timestamp(said->second);
  return !at || now - *at >= kConflictNoticeInterval || *at > now;
}

bool named_by_the_merge(const SyncReport& report, std::string_view path) {
  return std::ranges::any_of(report.integrations, [&](const IntegrationReport& round) {
    return std::ranges::any_of(round.both_changed,
                               [&](const BothKept& file) { return file.path == path; });
  });
}

// The paths of `current` whose notice is due, each then noted as named now; `notices`
// keeps only the paths of `current`. `named_already` tells the ones that the sync names
// by other words.
template <class NamedAlready>
std::vector<std::string> take_due(const std::vector<std::string>& current, Notices& notices,
                                  const std::string& now_text, const NamedAlready& named_already) {
  const std::optional<UtcTime> now = parse_timestamp(now_text);
  Notices kept;
  std::vector<std::string> due;
  for (const std::string& path : current) {
    if (now && !notice_due(notices, path, *now)) {
      kept.insert(*notices.find(path));
      continue;
    }
    kept.emplace(path, now_text);
    if (!named_already(path))
      due.push_back(path);
  }
  notices = std::move(kept);
  return due;
}

}  // namespace

std::vector<std::string> conflicted_files_query() {
  // ":(top)": the whole tree, also where git runs in a subdirectory.
  return {"grep",        "--files-with-matches",
          "-z",          "-I",
          "--full-name", "--no-color",
          "--all-match", "--extended-regexp",
          "-e",          "^<{7} ",
          "-e",          "^[|]{7} ",
          "-e",          "^>{7} ",
          "--",          ":(top)"};
}

std::expected<std::vector<std::string>, GitError> parse_conflicted_files(const GitResult& listed) {
  if (listed)
    return split_nul(*listed);
  // git grep exits with 1 when nothing matches, and says why when something failed.
  const auto* nonzero = listed.error().get_if<Nonzero>();
  if (nonzero != nullptr && trim_white_space(nonzero->stderr_text).empty())
    return std::vector<std::string>{};
  return std::unexpected(listed.error());
}

void note_conflicted_files(SyncSession& s) {
  auto found = parse_conflicted_files(s.run(PullStep::Conflicts, conflicted_files_query()));
  const bool listed = found.has_value();
  if (listed)
    s.report.files_with_markers = *std::move(found);
  const std::string now_text = s.options.time.value_or(now_timestamp());
  const NoticeRecord earlier = load_notices(notices_file(s));
  NoticeRecord notices = earlier;
  if (listed) {
    s.report.conflicts_to_name =
        take_due(s.report.files_with_markers, notices.conflicts, now_text,
                 [&](std::string_view path) { return named_by_the_merge(s.report, path); });
  }
  s.report.repositories_to_name = take_due(s.report.repositories_left_out, notices.repositories,
                                           now_text, [](std::string_view) { return false; });
  // A record that cannot be written names the files again at the next sync, which is
  // better than never.
  if (notices == earlier)
    return;
  std::error_code ec;
  if (notices.conflicts.empty() && notices.repositories.empty())
    fs::remove(notices_file(s), ec);
  else
    static_cast<void>(replace_file_atomically(notices_file(s), notices_json(notices)));
}

}  // namespace detail

std::expected<std::vector<std::string>, GitError> files_with_conflict_markers(
    const std::filesystem::path& repo, std::chrono::nanoseconds limit) {
  const std::optional<std::string> argument = detail::path_argument(repo);
  if (!argument)
    return std::unexpected(
        detail::invalid_input("path cannot be passed to git unchanged: " + quote_path(repo)));
  std::vector<std::string> args = detail::conflicted_files_query();
  args.insert(args.begin(), {"-C", *argument});
  return detail::parse_conflicted_files(run_git(args, std::nullopt, limit));
}

}  // namespace ozk
