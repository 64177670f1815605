#pragma once

// Paths as arguments of git: path_argument_posix.cpp or path_argument_windows.cpp.

#include <filesystem>
#include <optional>
#include <string>

namespace ozk::detail {

// The argument from which git receives exactly `path`, never a neighbour with a similar
// name: on POSIX its bytes, unchanged; on Windows its UTF-16 name as UTF-8, which the
// runner turns back into the same UTF-16. nullopt when no argument can carry it (a Windows
// name with an unpaired surrogate).
std::optional<std::string> path_argument(const std::filesystem::path& path);

}  // namespace ozk::detail
