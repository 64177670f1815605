// POSIX: arguments reach the child as bytes, and so does a path of any bytes.

#include "common/runner/path_argument.hpp"

namespace ozk::detail {

std::optional<std::string> path_argument(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace ozk::detail
