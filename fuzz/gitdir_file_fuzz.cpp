// The ".git" file check on arbitrary file content, compared with a reference reading of the
// file: UTF-8 checked by the reference codec, lines split at line feeds, White_Space trimmed
// by the reference, a name cut at a NUL, and the named directory looked up relative to the
// working copy.
//
// The directory tree, made once per run (the input names its root as "@T@"):
//   T/a/wc/.git           the file under test
//   T/a/merge/rebase-merge, T/a/apply/rebase-apply (a plain file), T/a/clean/: git directories
//   T/a/link -> merge     a link that is followed
//   T/a/dangling/rebase-merge -> nowhere, which counts as absent
//   T/a/not-git/rebase-merge, in a directory that is no git directory, which counts too
//   T/b/cwd/              the current directory, with decoys that answer differently when a
//                         relative name is wrongly taken against it: T/b/cwd/clean/rebase-merge
//                         and T/b/merge/ without markers

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/sync.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "reference_utf8.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ozk::fuzz::require;

fs::path make_tree(const fs::path& root) {
  const fs::path a = root / "a";
  fs::create_directories(a / "wc");
  for (const fs::path& git_dir : {a / "merge", a / "apply", a / "clean", a / "dangling",
                                  root / "b" / "cwd" / "clean", root / "b" / "merge"})
    ozk::test::make_git_directory(git_dir);
  fs::create_directories(a / "merge" / "rebase-merge");
  std::ofstream(a / "apply" / "rebase-apply") << "1\n";
  fs::create_directory_symlink("merge", a / "link");
  fs::create_symlink(root / "nowhere", a / "dangling" / "rebase-merge");
  fs::create_directories(a / "not-git" / "rebase-merge");
  fs::create_directories(root / "b" / "cwd" / "clean" / "rebase-merge");
  return a / "wc";
}

struct Tree {
  ozk::test::TempDir dir;
  fs::path wc = make_tree(dir.path());
};

const Tree& tree() {
  static const Tree instance;
  return instance;
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_white(const ozk::fuzz::Unit& unit) {
  return unit.code_point && ozk::fuzz::reference_white_space(*unit.code_point);
}

std::string_view reference_trim(std::string_view text) {
  const auto units = ozk::fuzz::reference_units(text);
  std::size_t first = 0;
  std::size_t end = units.size();
  while (first < end && is_white(units[first]))
    ++first;
  while (end > first && is_white(units[end - 1]))
    --end;
  if (first == end)
    return {};
  return text.substr(units[first].offset,
                     units[end - 1].offset + units[end - 1].length - units[first].offset);
}

bool reference_has_rebase(std::string_view content, const fs::path& wc) {
  if (ozk::fuzz::reference_lossy(content) != content)
    return false;  // not valid UTF-8
  constexpr std::string_view kPrefix = "gitdir:";
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t line_end = std::min(content.find('\n', start), content.size());
    const std::string_view line = reference_trim(content.substr(start, line_end - start));
    start = line_end + 1;
    if (!line.starts_with(kPrefix))
      continue;
    std::string_view name = reference_trim(line.substr(kPrefix.size()));
    name = name.substr(0, name.find('\0'));
    // An empty name is refused, as git refuses it, rather than taken as the working copy.
    if (name.empty())
      continue;
    const fs::path named = ozk::text_to_path(name);
    const fs::path git_dir = named.is_absolute() ? named : wc / named;
    if (exists_quietly(git_dir / "rebase-merge") || exists_quietly(git_dir / "rebase-apply"))
      return true;
  }
  return false;
}

std::string with_root(std::string_view content, const std::string& root) {
  std::string out;
  constexpr std::string_view kMarker = "@T@";
  for (std::size_t pos = 0; pos < content.size();) {
    if (content.substr(pos).starts_with(kMarker)) {
      out += root;
      pos += kMarker.size();
    } else {
      out += content[pos++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fs::current_path(tree().dir.path() / "b" / "cwd");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& wc = tree().wc;
  const std::string content =
      with_root(ozk::fuzz::as_text(data, size), ozk::path_to_text(tree().dir.path()));
  {
    std::ofstream out(wc / ".git", std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    require(out.good(), "the input can be written to .git");
  }
  require(ozk::gitdir_file_has_rebase(wc) == reference_has_rebase(content, wc),
          "gitdir_file_has_rebase matches the reference");
  return 0;
}
