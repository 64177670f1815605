// The working tree's part of a merge or a fast-forward, written by the program rather than
// by git: git checks a file and writes it later, unlinked and created anew, so a line saved
// in between is lost, and a save into a file that it just wrote with raw conflict markers
// would be committed as it is. Here each file is compared with what the program expects
// right before a rename puts the new version in place whole.

#include "common/engine/tree_update.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/conflict_settling.hpp"
#include "common/engine/git_objects.hpp"
#include "common/engine/machine_labels.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkMode = "120000";
constexpr std::string_view kGitlinkMode = "160000";
constexpr std::string_view kExecutableMode = "100755";
constexpr std::string_view kScratchSuffix = ".ozk-sync-new";
constexpr std::string_view kHeldSuffix = ".ozk-sync-old";
// A note saved again between each look and the rename, this many times in a row, ends the
// update; its marker makes the next sync finish it.
constexpr int kWriteAttempts = 5;

// One side of a path: its mode and object, both empty where the side has no such path.
struct Side {
  std::string mode;
  std::string object;
  [[nodiscard]] bool present() const { return !mode.empty(); }
  [[nodiscard]] bool link() const { return mode == kLinkMode; }
};

struct PathChange {
  std::string path;
  Side from;
  Side to;
};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    if (end != 0)
      words.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return words;
}

// Whether the working tree holds `expected` (nothing for nothing). A link may be a file
// holding its target, as git checks links out where the file system has none.
bool holds(const std::optional<WorkingFile>& working, const std::optional<WorkingFile>& expected) {
  if (!working || !expected)
    return !working && !expected;
  return working->content == expected->content &&
         (working->link == expected->link || (expected->link && !working->link));
}

Side side_of(std::string_view mode, std::string_view object) {
  if (mode.find_first_not_of('0') == std::string_view::npos)
    return {};
  return Side{.mode = std::string(mode), .object = std::string(object)};
}

// `git diff-tree -r -z --no-renames`: ":<mode> <mode> <object> <object> <status>\0<path>\0".
std::vector<PathChange> parse_diff(const std::vector<std::string>& fields) {
  std::vector<PathChange> changes;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::vector<std::string> words = split_words(fields[i]);
    if (words.size() < 4 || !words[0].starts_with(':'))
      continue;
    changes.push_back(PathChange{.path = fields[i + 1],
                                 .from = side_of(words[0].substr(1), words[2]),
                                 .to = side_of(words[1], words[3])});
  }
  return changes;
}

// `git ls-tree -r -z --full-tree`: "<mode> <type> <object>\t<path>\0".
std::vector<PathChange> parse_tree(const std::vector<std::string>& records) {
  std::vector<PathChange> changes;
  for (const std::string& record : records) {
    const std::size_t tab = record.find('\t');
    const std::vector<std::string> words = split_words(record.substr(0, tab));
    if (tab == std::string::npos || words.size() < 3)
      continue;
    changes.push_back(
        PathChange{.path = record.substr(tab + 1), .from = {}, .to = side_of(words[0], words[2])});
  }
  return changes;
}

std::expected<std::vector<PathChange>, PullFailure> changed_paths(SyncSession& s,
                                                                  const std::string& from,
                                                                  const std::string& to) {
  GitResult listed =
      from.empty() ? s.run(PullStep::Merge, {"ls-tree", "-r", "-z", "--full-tree", to})
                   : s.run(PullStep::Merge, {"diff-tree", "-r", "-z", "--no-renames", from, to});
  if (!listed)
    return fail(PullStep::Merge, std::move(listed.error()));
  std::vector<PathChange> listed_changes =
      from.empty() ? parse_tree(split_nul(*listed)) : parse_diff(split_nul(*listed));
  // Deletions first, each kind in git's order, so that a file gives way to a directory of the
  // same name.
  std::vector<PathChange> changes;
  changes.reserve(listed_changes.size());
  for (const bool deletions : {true, false}) {
    for (PathChange& change : listed_changes) {
      if (change.to.present() != deletions)
        changes.push_back(std::move(change));
    }
  }
  return changes;
}

// The objects' contents, by object id.
class Contents {
 public:
  static std::expected<Contents, PullFailure> read(SyncSession& s,
                                                   const std::vector<PathChange>& changes) {
    Contents contents;
    for (const PathChange& change : changes) {
      for (const Side* side : {&change.from, &change.to}) {
        if (side->present() && side->mode != kGitlinkMode)
          contents.ids_.push_back(side->object);
      }
    }
    std::ranges::sort(contents.ids_);
    contents.ids_.erase(std::ranges::unique(contents.ids_).begin(), contents.ids_.end());
    auto read = read_objects(s, PullStep::Merge, contents.ids_);
    if (!read)
      return std::unexpected(read.error());
    contents.bytes_ = *std::move(read);
    return contents;
  }

  // What `side` puts in the working tree; nothing for an absent side.
  [[nodiscard]] std::optional<WorkingFile> of(const Side& side) const {
    if (!side.present())
      return std::nullopt;
    const auto at = std::ranges::lower_bound(ids_, side.object);
    const auto& bytes = bytes_.at(static_cast<std::size_t>(at - ids_.begin()));
    return WorkingFile{.link = side.link(), .content = bytes.value_or("")};
  }

 private:
  std::vector<std::string> ids_;
  std::vector<std::optional<std::string>> bytes_;
};

fs::path scratch_beside(const fs::path& file, std::string_view suffix) {
  return file.parent_path() /
         text_to_path("." + path_to_text(file.filename()) + std::string(suffix));
}

// A second name for the note that a rename is about to replace, kept until just after it:
// a save that an editor began before the last look and wrote into the old file after it
// shows there, rather than vanishing with the old file. Where no link can be made the
// look before the rename is all there is.
class ReplacedNote {
 public:
  ReplacedNote(const fs::path& file, const std::optional<WorkingFile>& expected)
      : held_(scratch_beside(file, kHeldSuffix)) {
    std::error_code ec;
    fs::remove(held_, ec);
    if (!expected || expected->link)
      return;
    fs::create_hard_link(file, held_, ec);
    if (!ec)
      expected_ = expected->content;
  }
  ~ReplacedNote() {
    std::error_code ec;
    fs::remove(held_, ec);
  }
  ReplacedNote(const ReplacedNote&) = delete;
  ReplacedNote& operator=(const ReplacedNote&) = delete;

  // What the replaced note holds, where that is no longer what the last look saw.
  [[nodiscard]] std::optional<std::string> saved_late() const {
    if (!expected_)
      return std::nullopt;
    std::optional<std::string> now = read_whole_file(held_);
    if (!now || *now == *expected_)
      return std::nullopt;
    return now;
  }

 private:
  fs::path held_;
  std::optional<std::string> expected_;
};

void set_executable(const fs::path& file, bool executable) {
  constexpr fs::perms kExec =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::error_code ec;
  fs::permissions(file, kExec, executable ? fs::perm_options::add : fs::perm_options::remove, ec);
}

// The new version under the scratch name: a link as a link where links can be made, else
// (as git checks a link out without them) a file holding its target.
std::expected<void, IoError> write_scratch(const fs::path& scratch, const fs::path& file,
                                           const Side& side, const std::string& content) {
  std::error_code ec;
  fs::remove(scratch, ec);
  if (side.link()) {
    fs::create_symlink(text_to_path(content), scratch, ec);
    if (!ec)
      return {};
  }
  // A note keeps its permissions; a new one gets those that git gives a checked-out file.
  const bool replacing = fs::is_regular_file(fs::symlink_status(file, ec));
  if (auto written = write_new_file(scratch, content, replacing ? file : fs::path()); !written)
    return written;
  if (!replacing) {
    fs::permissions(scratch,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    ec);
  }
  if (!side.link())
    set_executable(scratch, side.mode == kExecutableMode);
  return {};
}

// Git removes the directories that a removal leaves empty, up to the top.
void remove_empty_parents(const fs::path& top, const fs::path& file) {
  std::error_code ec;
  for (fs::path dir = file.parent_path(); dir != top && dir.has_relative_path();
       dir = dir.parent_path()) {
    if (!fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec))
      return;
  }
}

enum class Written { Done, Changed };

// `file` replaced by `content` of `side` (removed for an absent side), provided that it
// still holds `expected` right before.
std::expected<Written, PullFailure> replace_if_unchanged(SyncSession& s, const fs::path& file,
                                                         const std::optional<WorkingFile>& expected,
                                                         const Side& side,
                                                         const std::string& content) {
  std::error_code ec;
  if (!side.present()) {
    if (!holds(read_working_file(file), expected))
      return Written::Changed;
    fs::remove(file, ec);
    remove_empty_parents(s.repo, file);
    return Written::Done;
  }
  fs::create_directories(file.parent_path(), ec);
  const fs::path scratch = scratch_beside(file, kScratchSuffix);
  if (auto written = write_scratch(scratch, file, side, content); !written)
    return fail(PullStep::Merge, Io{written.error()});
  const ReplacedNote replaced(file, expected);
  if (!holds(read_working_file(file), expected)) {
    fs::remove(scratch, ec);
    return Written::Changed;
  }
  if (!expected && fs::is_directory(fs::symlink_status(file, ec)))
    fs::remove(file, ec);  // an empty directory where the file goes
  if (auto moved = move_replacing(scratch, file); !moved) {
    fs::remove(scratch, ec);
    return fail(PullStep::Merge, Io{moved.error()});
  }
  if (const std::optional<std::string> late = replaced.saved_late()) {
    // Put back for the next look, which merges it; a save meanwhile wins again.
    if (auto written = write_scratch(scratch, file, side, *late); !written)
      return fail(PullStep::Merge, Io{written.error()});
    if (holds(read_working_file(file), WorkingFile{.link = false, .content = content}) &&
        move_replacing(scratch, file))
      return Written::Changed;
    fs::remove(scratch, ec);
    return Written::Changed;
  }
  return Written::Done;
}

// The person's version merged with `to`'s on the base `from`, as a conflict of the two
// would be: text line by line, this side's additions first; anything else kept as the
// person has it, with `to`'s version beside it.
struct PersonsMerge {
  std::string content;
  std::optional<std::string> copy;  // where `to`'s version goes beside
  bool conflicts_remain = false;
};

std::expected<PersonsMerge, PullFailure> merge_with_persons(SyncSession& s, const std::string& to,
                                                            const PathChange& change,
                                                            const WorkingFile& persons,
                                                            const std::optional<WorkingFile>& base,
                                                            const WorkingFile& theirs) {
  const SideLabels labels = side_labels(s, change.path, to);
  const bool text = !persons.link && !theirs.link && !is_binary(persons.content) &&
                    !is_binary(theirs.content) && !(base && is_binary(base->content));
  if (!text) {
    std::optional<std::string> copy = free_copy_name(s.repo, change.path, labels.theirs_host);
    if (!copy)
      return fail(PullStep::Merge, local_error("no free name for origin's copy of " + change.path));
    return PersonsMerge{
        .content = persons.content, .copy = std::move(copy), .conflicts_remain = true};
  }
  auto settled = merge_text_versions(
      s,
      {.ours = persons.content,
       .base = base ? std::optional<std::string_view>(base->content) : std::nullopt,
       .theirs = theirs.content},
      labels);
  if (!settled)
    return std::unexpected(settled.error());
  return PersonsMerge{.content = std::move(settled->text),
                      .copy = std::nullopt,
                      .conflicts_remain = settled->conflicts_remain};
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// Whether the person's text already holds every change from `before` to `after`: each line of
// `after` in its order, and no more copies of a line that `after` dropped than `after` keeps.
// So is the note that a sync ended midway wrote merged and the person has typed into since:
// merging it with `after` again would repeat origin's lines.
bool holds_changes(std::string_view persons, std::string_view before, std::string_view after) {
  const std::vector<std::string_view> mine = lines_of(persons);
  const std::vector<std::string_view> theirs = lines_of(after);
  std::size_t next = 0;
  for (const std::string_view line : mine) {
    if (next < theirs.size() && line == theirs[next])
      ++next;
  }
  if (next != theirs.size())
    return false;
  std::map<std::string_view, long> dropped;
  for (const std::string_view line : lines_of(before))
    ++dropped[line];
  for (const std::string_view line : theirs)
    --dropped[line];
  return std::ranges::all_of(dropped, [&](const auto& entry) {
    if (entry.second <= 0)
      return true;
    const auto kept = std::ranges::count(theirs, entry.first);
    return std::ranges::count(mine, entry.first) <= kept;
  });
}

bool is_text(const std::optional<WorkingFile>& file) {
  return !file || (!file->link && !is_binary(file->content));
}

// The person's save of a note that origin's side changed, merged with origin's version and
// written while the note still holds that save: true once done, false when saved again.
std::expected<bool, PullFailure> merge_persons_save(
    SyncSession& s, const std::string& to, const PathChange& change, const WorkingFile& working,
    const std::optional<WorkingFile>& before, const WorkingFile& after, IntegrationReport& round,
    TreeUpdated& updated) {
  const fs::path file = s.repo / text_to_path(change.path);
  auto merged = merge_with_persons(s, to, change, working, before, after);
  if (!merged)
    return std::unexpected(merged.error());
  if (const std::optional<std::string>& copy_name = merged->copy) {
    const fs::path copy = s.repo / text_to_path(*copy_name);
    auto written = replace_if_unchanged(s, copy, std::nullopt, change.to, after.content);
    if (!written)
      return std::unexpected(written.error());
  } else {
    const Side persons_side{.mode = working.link ? std::string(kLinkMode) : change.to.mode,
                            .object = {}};
    auto written = replace_if_unchanged(s, file, working, persons_side, merged->content);
    if (!written)
      return std::unexpected(written.error());
    if (*written == Written::Changed)
      return false;
  }
  ++updated.persons_merged;
  // A note that the merge itself settled with markers is named once.
  const bool named = std::ranges::any_of(
      round.both_changed, [&](const BothKept& kept) { return kept.path == change.path; });
  if (merged->conflicts_remain && !named)
    round.both_changed.push_back(
        BothKept{.path = change.path, .origin_copy = merged->copy.value_or("")});
  return true;
}

// One try at the path: true once it is done, false when the person saved it meanwhile.
std::expected<bool, PullFailure> update_path(SyncSession& s, const std::string& to,
                                             const PathChange& change, const Contents& contents,
                                             IntegrationReport& round, TreeUpdated& updated) {
  const fs::path file = s.repo / text_to_path(change.path);
  // The scratch and held names beside the note that an update ended midway left behind.
  std::error_code ec;
  fs::remove(scratch_beside(file, kScratchSuffix), ec);
  fs::remove(scratch_beside(file, kHeldSuffix), ec);
  const std::optional<WorkingFile> working = read_working_file(file);
  const std::optional<WorkingFile> before = contents.of(change.from);
  const std::optional<WorkingFile> after = contents.of(change.to);
  if (holds(working, after)) {
    if (after && working && !working->link && change.from.mode != change.to.mode)
      set_executable(file, change.to.mode == kExecutableMode);
    return true;
  }
  if (holds(working, before) || !working) {
    auto written = replace_if_unchanged(s, file, working, change.to, after ? after->content : "");
    return written ? std::expected<bool, PullFailure>(*written == Written::Done)
                   : std::unexpected(written.error());
  }
  if (!after) {
    // Deleted on origin's side, changed on this one: the person's file stays.
    round.kept_over_deletion.push_back(change.path);
    ++updated.persons_merged;
    return true;
  }
  if (is_text(working) && is_text(before) && is_text(after) &&
      holds_changes(working->content, before ? before->content : "", after->content)) {
    ++updated.persons_merged;
    return true;
  }
  return merge_persons_save(s, to, change, *working, before, *after, round, updated);
}

StepResult update_files(SyncSession& s, const std::string& to,
                        const std::vector<PathChange>& changes, const Contents& contents,
                        IntegrationReport& round, TreeUpdated& updated) {
  for (const PathChange& change : changes) {
    // A submodule's directory is left as it is, as git leaves it on a merge; the index
    // still takes its new commit.
    if (change.from.mode == kGitlinkMode || change.to.mode == kGitlinkMode)
      continue;
    for (int attempt = 1;; ++attempt) {
      auto done = update_path(s, to, change, contents, round, updated);
      if (!done)
        return std::unexpected(done.error());
      if (*done)
        break;
      if (attempt == kWriteAttempts)
        return fail(PullStep::Merge,
                    local_error(quote_escaped(change.path) + " kept changing while the sync "
                                                             "wrote origin's version of it"));
    }
  }
  return {};
}

// The index first: a sync ended between the two finds HEAD where it was and finishes the
// update, which sets the same entries again. Only the paths that changed get new entries,
// so every other entry keeps its stat data; git read-tree would compare the working tree's
// files, which were just written, and refuse.
StepResult move_index_and_head(SyncSession& s, const std::string& from, const std::string& to,
                               const std::vector<PathChange>& changes) {
  std::string records;
  for (const PathChange& change : changes) {
    const Side& side = change.to.present() ? change.to : change.from;
    // Mode 0 removes the entry.
    records += (change.to.present() ? side.mode : "0") + " " + side.object + "\t" + change.path +
               std::string(1, '\0');
  }
  GitResult indexed = s.git.run(PullStep::Merge, {"update-index", "-z", "--index-info"}, records,
                                s.options.limits.step);
  if (!indexed)
    return fail(PullStep::Merge, std::move(indexed.error()));
  // With the old value: a HEAD that moved meanwhile is never overwritten.
  GitResult moved =
      s.run(PullStep::Merge,
            {"update-ref", "-m", "ozk sync: " + remote_tracking_ref(s.branch), "HEAD", to, from});
  if (!moved)
    return fail(PullStep::Merge, std::move(moved.error()));
  return {};
}

}  // namespace

std::optional<WorkingFile> read_working_file(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (fs::is_symlink(status)) {
    const fs::path target = fs::read_symlink(file, ec);
    if (ec)
      return std::nullopt;
    return WorkingFile{.link = true, .content = path_to_text(target)};
  }
  if (!fs::is_regular_file(status))
    return std::nullopt;
  std::optional<std::string> content = read_whole_file(file);
  if (!content)
    return std::nullopt;
  return WorkingFile{.link = false, .content = *std::move(content)};
}

std::expected<TreeUpdated, PullFailure> update_working_tree(SyncSession& s, const std::string& from,
                                                            const std::string& to,
                                                            IntegrationReport& round) {
  auto changes = changed_paths(s, from, to);
  if (!changes)
    return std::unexpected(changes.error());
  auto contents = Contents::read(s, *changes);
  if (!contents)
    return std::unexpected(contents.error());
  TreeUpdated updated;
  if (StepResult written = update_files(s, to, *changes, *contents, round, updated); !written)
    return std::unexpected(written.error());
  if (StepResult moved = move_index_and_head(s, from, to, *changes); !moved)
    return std::unexpected(moved.error());
  return updated;
}

}  // namespace ozk::detail
