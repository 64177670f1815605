// What ozk-sync says after a sync that kept a local file from the merge, left an operation
// started by hand alone, joined a branch without a commit or found work that a killed run
// saved and could not name.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/sync_messages.hpp"
#include "fixed_clock.hpp"

namespace ozk::cli {
namespace {

using Lines = std::vector<std::string>;
using test_clock::kClock;

// Forty hex digits as git writes a commit; the pulled line cuts each to its first seven, so a move
// from kLocal to kOrigin reads 5d6e7f8..1a2b3c4.
const std::string kOrigin = "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d";
const std::string kLocal = "5d6e7f8a9b0c1d2e3f4a5d6e7f8a9b0c1d2e3f4a";
// The path has a space, so the commands a reader would copy need it as one shell word, while the
// sentence around them names /my notes bare. The expected commands take the form shell_word gives,
// so no case here fixes the quoting itself.
const std::string kDir = shell_word("/my notes");

WorkingCopyState on_main() {
  WorkingCopyState state;
  state.is_working_copy = true;
  state.branch = "main";
  return state;
}

// One fast-forward round that ends at kOrigin. An empty from stands for a branch that had no
// commit: the expected line then says "now at 1a2b3c4" instead of giving a range.
SyncReport pulled(std::string from, std::vector<LocalKept> kept_local = {}) {
  SyncReport report;
  IntegrationReport round;
  round.kind = Integration::FastForward;
  round.from = std::move(from);
  round.to = kOrigin;
  round.kept_local = std::move(kept_local);
  report.integrations = {round};
  report.rounds = 1;
  return report;
}

// No integration is recorded, so nothing is expected on out. The failure's text says "merge" in
// the am case too, yet that case expects "a git am": the words must come from the HandOperation,
// and the failure must not add a line of its own.
SyncReport hand_started(HandOperation operation) {
  SyncReport report;
  report.hand_operation = std::move(operation);
  report.failure = PullFailure{
      .step = PullStep::Preserve,
      .error = Io{IoError::other(IoErrorKind::ResourceBusy, "a merge started by hand")}};
  return report;
}

// The saved work is named by position and by commit. The expected commands use the commit, because
// stash@{1} comes to mean another entry as soon as a newer stash is pushed or dropped.
SyncReport with_unnamed_save() {
  SyncReport report = pulled(kLocal);
  report.unnamed_saves = {StashEntry{.name = "stash@{1}", .commit = kLocal}};
  return report;
}

struct SafetyCase {
  const char* name;
  SyncReport report;
  Lines out;
  Lines err;
  bool attention = false;  // printed under -q too
  friend void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }
};

class SyncSafetyMessages : public testing::TestWithParam<SafetyCase> {};

// Both streams are compared whole, so an extra line fails a case as surely as a missing one.
TEST_P(SyncSafetyMessages, NameTheFileOrTheOperationAndHowToGoOn) {
  const Messages messages =
      sync_messages("main", "/my notes", on_main(), GetParam().report, kClock);
  EXPECT_EQ(messages.out, GetParam().out);
  EXPECT_EQ(messages.err, GetParam().err);
  EXPECT_EQ(sync_needs_attention(GetParam().report), GetParam().attention);
}

// The two hand cases leave attention at false although they expect a line on err:
// sync_needs_attention answers for the kept files and the unnamed save, not for the operation that
// stopped the sync.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncSafetyMessages,
    testing::Values(
        SafetyCase{
            "kept_local",
            pulled(kLocal, {LocalKept{.path = "draft.tmp", .local_copy = "draft.local.tmp"}}),
            {"pulled origin/main: updated 5d6e7f8..1a2b3c4",
             "origin added draft.tmp where this machine had an uncommitted file of that "
             "name: yours is kept as draft.local.tmp"},
            {},
            true},
        SafetyCase{"saved_meanwhile",
                   pulled(kLocal, {LocalKept{.path = "notes.md",
                                             .local_copy = "notes.local.md",
                                             .saved_meanwhile = true}}),
                   {"pulled origin/main: updated 5d6e7f8..1a2b3c4",
                    "notes.md was saved while the sync merged it: that version is kept as "
                    "notes.local.md beside the merged note"},
                   {},
                   true},
        SafetyCase{"no_commit_before", pulled(""), {"pulled origin/main: now at 1a2b3c4"}, {}},
        SafetyCase{
            "hand_merge",
            hand_started(HandOperation{
                .name = "merge", .finish = "commit", .abort = "merge --abort"}),
            {},
            {"a merge started by hand is in progress in /my notes"
             ", which sync leaves alone: finish it with git -C " +
             kDir + " commit or undo it with git -C " + kDir + " merge --abort, then sync again"}},
        SafetyCase{"hand_am",
                   hand_started(HandOperation{
                       .name = "am", .finish = "am --continue", .abort = "am --abort"}),
                   {},
                   {"a git am started by hand is in progress in /my notes"
                    ", which sync leaves alone: finish it with git -C " +
                    kDir + " am --continue or undo it with git -C " + kDir +
                    " am --abort, then sync again"}},
        SafetyCase{"unnamed_save",
                   with_unnamed_save(),
                   {"pulled origin/main: updated 5d6e7f8..1a2b3c4"},
                   {"an earlier sync was stopped after it saved work as stash@{1}, which no run "
                    "named until now; to see it: git -C " +
                    kDir + " stash show -p " + kLocal + "; to restore it: git -C " + kDir +
                    " stash apply " + kLocal},
                   true}),
    [](const testing::TestParamInfo<SafetyCase>& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace ozk::cli
