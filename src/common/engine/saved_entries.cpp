/*
 * Keeps a list of commit ids in one file of the git directory, one per line. Adding an id reads
 * the list back through saved_entries_unnamed and rewrites the whole file, so lines that the
 * reader skips disappear at the next addition.
 */
#include "common/engine/saved_entries.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/engine/git_refs.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSavedEntriesName = "ozk-sync-saved";

}  // namespace

std::vector<std::string> saved_entries_unnamed(const fs::path& git_dir) {
  std::vector<std::string> entries;
  const std::optional<std::string> content = read_whole_file(git_dir / kSavedEntriesName);
  std::string_view rest = content ? std::string_view(*content) : std::string_view{};
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Skips blank or damaged lines and repeated ids; the first occurrence keeps its place, which
    // preserves the order of recording.
    if (is_object_id(line) && std::ranges::find(entries, line) == entries.end())
      entries.emplace_back(line);
  }
  return entries;
}

std::expected<void, IoError> record_saved_entry(const fs::path& git_dir, std::string_view commit) {
  std::string content;
  for (const std::string& entry : saved_entries_unnamed(git_dir))
    content += entry + "\n";
  content += std::string(commit) + "\n";
  return replace_file_atomically(git_dir / kSavedEntriesName, content);
}

void forget_saved_entries(const fs::path& git_dir) {
  std::error_code ec;
  // The error is dropped: if the removal fails, the same entries are simply listed again next
  // time.
  fs::remove(git_dir / kSavedEntriesName, ec);
}

}  // namespace ozk::detail
