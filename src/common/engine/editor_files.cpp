#include "common/engine/editor_files.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine/working_copy_git.hpp"

namespace ozk::detail {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "*" and "?" as in a shell's pattern, letters of either case alike. The star that matched
// last takes one more character whenever the rest fails: linear in practice for patterns
// with one or two stars.
bool matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_editor_file(std::string_view name) {
  return std::ranges::any_of(kEditorFilePatterns,
                             [&](std::string_view pattern) { return matches(pattern, name); });
}

LeftOut leave_out_of_commit(std::string_view listed) {
  LeftOut left_out;
  bool old_path_next = false;
  for (const std::string& entry : split_nul(listed)) {
    // "? <path>": with --untracked-files=all git names a directory only where it holds a
    // repository of its own, with a slash at the end. The field after a rename's entry
    // ("2 ...") is its old path.
    const std::string_view path =
        std::string_view(entry).substr(std::min<std::size_t>(2, entry.size()));
    const bool untracked =
        !std::exchange(old_path_next, entry.starts_with('2')) && entry.starts_with("? ");
    const bool repository = untracked && path.ends_with('/');
    if (untracked && (repository || is_editor_file(name_of(path)))) {
      left_out.paths.emplace_back(path);
      if (repository)
        left_out.repositories.emplace_back(path);
      continue;
    }
    left_out.listed += entry;
    left_out.listed += '\0';
  }
  return left_out;
}

AddCommand add_all_but(const LeftOut& left_out) {
  if (left_out.paths.empty())
    return AddCommand{.args = {"add", "-A"}, .input = {}};
  std::string input(":/");
  input += '\0';
  for (const std::string& path : left_out.paths) {
    input += ":(exclude,literal)" + path;
    input += '\0';
  }
  return AddCommand{.args = {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"},
                    .input = std::move(input)};
}

}  // namespace ozk::detail
