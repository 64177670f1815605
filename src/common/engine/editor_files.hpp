#pragma once

// The files that editors and file managers leave beside people's notes (swap files,
// autosaves, lock files, backups, folder caches), which a sync never commits, and git
// repositories of their own inside the notes, which it leaves out with a warning. Both are
// decided here, from the status that the commit step lists, without touching the
// person's .gitignore or info/exclude: a file of the list that the repository tracks (one
// added by hand with git add) is committed like any other.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// The built-in list, as patterns of a file's name (not its directory), compared without
// regard to case: "*" stands for any run of characters, "?" for one.
inline constexpr std::array<std::string_view, 14> kEditorFilePatterns = {
    ".*.sw?",            // vim's swap files (.notes.md.swp, .swo, ...)
    "*.swp",             // vim's swap files kept in another 'directory'
    "*~",                // backups of vim, Emacs, gedit, nano, Kate
    "#*#",               // Emacs's autosaves
    ".#*",               // Emacs's lock links
    ".~lock.*#",         // LibreOffice's lock files
    "~$*",               // Microsoft Office's owner files
    ".DS_Store",         // macOS Finder's folder settings
    "._*",               // macOS's resource forks on other file systems
    "Thumbs.db",         // Windows Explorer's thumbnails
    "ehthumbs.db",       // Windows Media Center's thumbnails
    "desktop.ini",       // Windows Explorer's folder settings
    ".goutputstream-*",  // GNOME's files of a save in progress
    ".*.ozk-sync-???",   // the sync's new and old versions of a note it replaces
};

// Whether `name` (a file's name without its directory) is on the list.
bool is_editor_file(std::string_view name);

// What the commit of local changes leaves out of `git status --porcelain=v2 -z` output.
struct LeftOut {
  std::string listed;                     // the status without the entries left out
  std::vector<std::string> paths;         // the untracked paths left out
  std::vector<std::string> repositories;  // of them, git repositories ("sub/notes/")
};

// The untracked editor files of the list and the untracked git repositories of `listed`.
LeftOut leave_out_of_commit(std::string_view listed);

// The `git add` that stages every change but `left_out.paths`, with what git reads from
// its standard input (the pathspecs, NUL-separated, so that no number of them is too long
// for a command line).
struct AddCommand {
  std::vector<std::string> args;
  std::string input;
};
AddCommand add_all_but(const LeftOut& left_out);

}  // namespace ozk::detail
