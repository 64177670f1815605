#pragma once

// Whether some process holds a file open: what tells a lock file that a running git is
// writing from one that a killed git left behind. open_files_posix.cpp (Linux's /proc; other
// systems cannot tell), open_files_windows.cpp (cannot tell).

#include <filesystem>

namespace ozk::detail {

enum class FileUse {
  Unused,   // no process that could have written it holds it open
  Open,     // a process holds it open
  Unknown,  // the system does not tell, or the file is another user's
};

// Looks at this user's processes only: a file of this user's that none of them holds open
// is held by none, where the system shows open files at all.
FileUse file_use(const std::filesystem::path& file);

}  // namespace ozk::detail
