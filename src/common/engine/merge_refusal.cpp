// git lists the files in a merge's way, one per line after a tab, below each of its
// headings ("Your local changes to the following files would be overwritten by merge:",
// "The following untracked working tree files would be overwritten by merge:", "... would
// be removed by merge:"), and ends with "Aborting".

#include "common/engine/merge_refusal.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace ozk::detail {
namespace {

constexpr std::array<std::string_view, 2> kInTheWayHeadings = {"would be overwritten by merge:",
                                                               "would be removed by merge:"};

std::string_view stderr_of(const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  return nonzero == nullptr ? std::string_view{} : std::string_view(nonzero->stderr_text);
}

bool is_heading(std::string_view line) {
  return std::ranges::any_of(kInTheWayHeadings,
                             [&](std::string_view heading) { return line.ends_with(heading); });
}

}  // namespace

std::optional<std::vector<std::string>> files_in_the_merges_way(const GitError& error) {
  std::vector<std::string> files;
  bool listing = false;
  bool found = false;
  std::string_view rest = stderr_of(error);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (is_heading(line)) {
      listing = found = true;
    } else if (listing && line.starts_with('\t')) {
      std::string file(trim_white_space(line));
      if (std::ranges::find(files, file) == files.end())
        files.push_back(std::move(file));
    } else {
      listing = false;
    }
  }
  if (!found)
    return std::nullopt;
  return files;
}

bool merge_refused_before_writing(const GitError& error) {
  return files_in_the_merges_way(error).has_value() ||
         stderr_of(error).find("refusing to merge unrelated histories") != std::string_view::npos;
}

namespace {

constexpr std::string_view kKeptChanging = "files changed while the sync merged, ";

}  // namespace

bool is_files_kept_changing(const GitError& error) {
  return stderr_of(error).starts_with(kKeptChanging);
}

GitError files_kept_changing(const std::vector<std::string>& files, int attempts) {
  std::string names;
  for (const std::string& file : files)
    names += (names.empty() ? "" : ", ") + quote_escaped(file);
  // git's refusal, in one line that names every file of its lists.
  return Nonzero{std::string(kKeptChanging) + std::to_string(attempts) +
                 " times in a row, and stay as they are: " +
                 (names.empty() ? "(git named none)" : names) + "; sync again once they are saved"};
}

}  // namespace ozk::detail
