/*
 * Holds on to files across a merge and brings over what was written to them while it ran. The
 * constructor links and reads them, carry_late_writes reads the links again and compares, and the
 * destructor deletes the links, so one object has to live from before the merge until the carry is
 * done.
 */
#include "common/engine/merge_witness.hpp"

#include <fstream>
#include <ios>
#include <optional>
#include <system_error>

#include "common/engine/local_files_aside.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWitnessDirName = "ozk-merge-witness";

bool append_to(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

}  // namespace

GitResult paths_between(SyncSession& s, const std::string& head, const std::string& tip) {
  if (head.empty())
    return std::string{};
  // Without rename detection a moved file is listed under its old path too, and -z leaves unusual
  // names unquoted.
  return s.run(PullStep::Merge, {"diff", "--name-only", "-z", "--no-renames", head, tip});
}

// A directory left by a sync that was killed holds nothing that is needed: it goes first.
MergeWitness::MergeWitness(const SyncSession& s, const std::vector<std::string>& paths)
    : dir_(s.location.git_dir / kWitnessDirName) {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  // create_directory also returns false when the old directory could not be cleared; files_ then
  // stays empty and nothing is carried.
  if (paths.empty() || !fs::create_directory(dir_, ec))
    return;
  for (const std::string& path : paths) {
    const fs::path file = s.repo / text_to_path(path);
    if (!fs::is_regular_file(fs::symlink_status(file, ec)))
      continue;
    const fs::path link = dir_ / std::to_string(files_.size());
    fs::create_hard_link(file, link, ec);
    if (ec)
      continue;
    // Read through the link, so that the content belongs to the file held even if its path was
    // replaced since.
    std::optional<std::string> content = read_whole_file(link);
    if (content)
      files_.push_back(Witnessed{.path = path, .link = link, .content = *std::move(content)});
  }
}

MergeWitness::~MergeWitness() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void MergeWitness::carry_late_writes(const SyncSession& s, IntegrationReport& round) const {
  for (const Witnessed& witnessed : files_) {
    const std::optional<std::string> now = read_whole_file(witnessed.link);
    if (!now || *now == witnessed.content)
      continue;
    const fs::path file = s.repo / text_to_path(witnessed.path);
    std::error_code ec;
    // Still the same file: git did not replace it, and the change is in the tree.
    if (fs::equivalent(file, witnessed.link, ec))
      continue;
    // A file that held "a" and a newline, and now has "b" after them, passes on only the "b" part.
    if (now->starts_with(witnessed.content)) {
      append_to(file, std::string_view(*now).substr(witnessed.content.size()));
      continue;
    }
    auto kept = keep_saved_meanwhile(s.repo, witnessed.path, witnessed.content, *now, "");
    if (!kept)
      continue;
    if (std::optional<LocalKept>& copy = kept->copy)
      round.kept_local.push_back(*std::move(copy));
  }
}

}  // namespace ozk::detail
