#pragma once

// The notes that a merge is about to replace, held by a hard link each while it runs: git
// checks that a file still holds what was committed, then unlinks it and writes the merged
// one, and a line appended in between lands in the unlinked file. The link keeps that file,
// so the line can be carried over to the new one.

#include <filesystem>
#include <string>
#include <vector>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

class MergeWitness {
 public:
  // Links every regular file of the working tree at `paths` (as git names them) into a
  // directory of the program's in the git directory, with what it holds now. Files that
  // cannot be linked are left out: the merge goes on without their witness.
  MergeWitness(const SyncSession& s, const std::vector<std::string>& paths);
  ~MergeWitness();
  MergeWitness(const MergeWitness&) = delete;
  MergeWitness& operator=(const MergeWitness&) = delete;

  // After the merge: what was appended to a replaced file is appended to the file now at its
  // path, to be committed by the next sync; a replaced file that was rewritten otherwise is
  // kept whole beside it and named in `round`.
  void carry_late_writes(const SyncSession& s, IntegrationReport& round) const;

 private:
  struct Witnessed {
    std::string path;
    std::filesystem::path link;
    std::string content;
  };
  std::filesystem::path dir_;
  std::vector<Witnessed> files_;
};

// The paths where HEAD `head` and origin's tip `tip` differ, as `git diff` names them.
GitResult paths_between(SyncSession& s, const std::string& head, const std::string& tip);

}  // namespace ozk::detail
