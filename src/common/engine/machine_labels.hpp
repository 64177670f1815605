#pragma once

// Which machine wrote each side of a merge, as the sync's own commits tell it: their
// message is "ozk sync: <host> <time>". Conflict markers and the other side's copy of a
// binary file are named after the machines, so that a person on any of them can tell
// which version is whose.

#include <optional>
#include <string>
#include <string_view>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// "ozk sync: <host> <time>".
std::string sync_commit_message(std::string_view host, std::string_view time);

struct SyncCommitName {
  std::string host;
  std::string time;
  friend bool operator==(const SyncCommitName&, const SyncCommitName&) = default;
};

// The machine and the time of a sync commit's subject; nullopt for any other subject.
std::optional<SyncCommitName> parse_sync_commit_subject(std::string_view subject);

// A host name as a part of a file name: letters, digits, ".", "_" and "-" as they are,
// anything else as "-".
std::string file_name_part(std::string_view host);

struct SideLabels {
  std::string ours;         // "<host> <time>" of this side's newest sync commit of the file
  std::string theirs;       // the same of origin's side
  std::string theirs_host;  // origin's machine, for a file name; "origin" where unknown
};

// The labels of `path`'s conflict between HEAD and `theirs` (the commit merged in): the
// newest sync commit that changed the file on each side names it. Where there is none
// (commits made by hand, a sync with a message of its own), this side is this machine's
// name and the other side "origin".
SideLabels side_labels(SyncSession& s, std::string_view path, std::string_view theirs);

}  // namespace ozk::detail
