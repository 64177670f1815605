/*
 * Writes the subject of a sync commit, parses it back into host and time, and uses both to label
 * the two sides of a conflict. For each side, git log finds the newest matching commit that the
 * other side lacks, and the parser then checks its subject. A side without one falls back to a
 * plain name.
 */
#include "common/engine/machine_labels.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/engine/host_name.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

// Shared by writer, parser and the log search, where it goes unescaped into an extended regular
// expression.
constexpr std::string_view kSyncCommitPrefix = "ozk sync: ";
constexpr std::string_view kUnknownOrigin = "origin";

std::string label_of(const SyncCommitName& name) {
  return name.host + " " + name.time;
}

// The newest sync commit on `side`, not on `other`, that changed `path`.
std::optional<SyncCommitName> newest_sync_commit(SyncSession& s, std::string_view side,
                                                 std::string_view other, std::string_view path) {
  // --grep matches at the start of any line of the message, not just the subject, so the result is
  // parsed again; when that fails, no older commit is tried.
  GitResult subject =
      s.run(PullStep::Merge, {"log", "-1", "--format=%s", "--extended-regexp",
                              "--grep=^" + std::string(kSyncCommitPrefix), std::string(side),
                              "--not", std::string(other), "--", std::string(path)});
  if (!subject)
    return std::nullopt;
  return parse_sync_commit_subject(trim_white_space(*subject));
}

}  // namespace

std::string sync_commit_message(std::string_view host, std::string_view time) {
  return std::string(kSyncCommitPrefix) + std::string(host) + " " + std::string(time);
}

std::optional<SyncCommitName> parse_sync_commit_subject(std::string_view subject) {
  if (!subject.starts_with(kSyncCommitPrefix))
    return std::nullopt;
  subject.remove_prefix(kSyncCommitPrefix.size());
  // Splitting at the last blank lets a host contain blanks: "my pc 10:30" gives host "my pc" and
  // time "10:30", so a time must hold none.
  const std::size_t blank = subject.rfind(' ');
  if (blank == std::string_view::npos || blank == 0 || blank + 1 == subject.size() ||
      has_unprintable(subject))
    return std::nullopt;
  return SyncCommitName{.host = std::string(subject.substr(0, blank)),
                        .time = std::string(subject.substr(blank + 1))};
}

std::string file_name_part(std::string_view host) {
  std::string part(host);
  std::ranges::replace_if(
      part,
      [](char c) {
        // Works byte by byte: a two-byte UTF-8 letter such as "ü" becomes "--".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        return !plain;
      },
      '-');
  return part;
}

SideLabels side_labels(SyncSession& s, std::string_view path, std::string_view theirs_commit) {
  // The two queries mirror each other, so a sync commit already in both histories labels neither
  // side.
  const std::optional<SyncCommitName> ours = newest_sync_commit(s, "HEAD", theirs_commit, path);
  const std::optional<SyncCommitName> theirs = newest_sync_commit(s, theirs_commit, "HEAD", path);
  return SideLabels{
      .ours = ours ? label_of(*ours) : s.options.host_name.value_or(host_name()),
      .theirs = theirs ? label_of(*theirs) : std::string(kUnknownOrigin),
      .theirs_host = theirs ? file_name_part(theirs->host) : std::string(kUnknownOrigin),
  };
}

}  // namespace ozk::detail
