#include "common/engine/index_lock.hpp"

#include <string>
#include <system_error>
#include <variant>

#include "common/text.hpp"

namespace ozk::detail {

std::optional<std::filesystem::path> index_lock_in_the_way(const GitError& error,
                                                           const std::filesystem::path& git_dir) {
  if (!error.is<Nonzero>())
    return std::nullopt;
  std::filesystem::path lock = git_dir / "index.lock";
  std::error_code ec;
  if (!std::filesystem::exists(lock, ec))
    return std::nullopt;
  return lock;
}

GitError naming_index_lock(GitError error, const std::filesystem::path& lock) {
  if (auto* nonzero = std::get_if<Nonzero>(&error.value)) {
    std::string& text = nonzero->stderr_text;
    if (!text.empty() && !text.ends_with('\n'))
      text += '\n';
    text += path_to_text(lock) +
            " exists: another git may be running in this working copy, or one that was killed "
            "left it\n";
  }
  return error;
}

}  // namespace ozk::detail
