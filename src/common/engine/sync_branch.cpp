// The two-way sync: commit, fetch, merge keeping both sides' lines, push. It takes the same
// lock, runs git through the same recorded runner and recovers a stuck rebase the same way
// as the pull. A merge that an earlier sync left is recovered in merge_recovery.cpp, the
// files that both sides changed are settled in conflict_settling.cpp.

#include "common/sync_branch.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/engine/conflicted_files.hpp"
#include "common/engine/editor_files.hpp"
#include "common/engine/git_dir.hpp"
#include "common/engine/git_refs.hpp"
#include "common/engine/hand_operations.hpp"
#include "common/engine/host_name.hpp"
#include "common/engine/index_lock.hpp"
#include "common/engine/local_files_aside.hpp"
#include "common/engine/machine_labels.hpp"
#include "common/engine/merge_recovery.hpp"
#include "common/engine/merged_tree.hpp"
#include "common/engine/pull_outcome.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/engine/round_waits.hpp"
#include "common/engine/run_record.hpp"
#include "common/engine/saved_entries.hpp"
#include "common/engine/sync_session.hpp"
#include "common/engine/tree_update.hpp"
#include "common/engine/working_copy_git.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/runner/path_argument.hpp"
#include "common/runner/termination.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using detail::fail;
using detail::invalid_input;
using detail::local_error;
using detail::remote_tracking_ref;
using detail::split_nul;
using detail::StepResult;
using detail::SyncSession;
using detail::WorkingCopyGit;

// The working copy must have the synced branch checked out: merging origin's branch into
// another one, or into a detached HEAD, and pushing it as the synced branch would mix them.
std::optional<std::string> checkout_problem(const std::optional<detail::GitLocation>& location,
                                            const fs::path& repo, std::string_view branch) {
  if (!location)
    return "not a git working copy: " + quote_escaped(path_to_text(repo));
  const WorkingCopyState state = detail::working_copy_state(*location);
  if (state.detached)
    return "the working copy has a detached HEAD, not the branch " + quote_escaped(branch) +
           " checked out";
  if (state.branch != branch)
    return "the working copy has the branch " + quote_escaped(state.branch.value_or("")) +
           " checked out, not " + quote_escaped(branch);
  return std::nullopt;
}

StepResult recover_rebase(SyncSession& s) {
  RecoveryReport& recovery = s.report.recovery;
  recovery = detail::recover_under_lock(
      s.location, s.git, s.options.limits, [&](const std::string& entry) {
        return detail::record_saved_entry(s.location.git_dir, entry);
      });
  if (!recovery.found || recovery.cleared)
    return {};
  return std::unexpected(detail::recovery_failure(recovery));
}

GitError identity_error(const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  if (nonzero == nullptr)
    return error;
  return Nonzero{
      "no git identity to commit with; set one with\n"
      "  git config --global user.name \"Your Name\"\n"
      "  git config --global user.email \"you@example.com\"\n" +
      nonzero->stderr_text};
}

// Why a commit or a merge failed: for want of an identity, when git var (which asks as
// strictly as git commit) finds none, else `error`. Asked only after a failure, so that a
// sync with an identity runs no command for it; git commit and git merge check it before
// they change anything. Only git's own answer counts: a git var that did not run (the sync
// interrupted, its time limit) says nothing of the identity.
std::unexpected<PullFailure> failure_of_commit(SyncSession& s, PullStep step, GitError error) {
  for (const char* variable : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"}) {
    GitResult ident = s.run(PullStep::Identity, {"var", variable});
    if (!ident && ident.error().is<Nonzero>())
      return fail(PullStep::Identity, identity_error(ident.error()));
    if (!ident)
      break;
  }
  return fail(step, std::move(error));
}

std::string commit_message(const SyncOptions& options) {
  if (options.message)
    return *options.message;
  return detail::sync_commit_message(options.host_name.value_or(detail::host_name()),
                                     options.time.value_or(now_timestamp()));
}

// The path of one entry of `git status --porcelain=v2 -z`, after the fields that its kind
// has ("1": changed, "2": renamed or copied, "u": unmerged, "?": untracked); none for other
// kinds.
std::optional<std::string_view> status_path(std::string_view entry) {
  constexpr std::array<std::pair<char, int>, 4> kFieldsBeforePath = {
      {{'1', 8}, {'2', 9}, {'u', 10}, {'?', 1}}};
  const auto* kind = std::ranges::find_if(
      kFieldsBeforePath, [&](const auto& known) { return entry.starts_with(known.first); });
  if (kind == kFieldsBeforePath.end())
    return std::nullopt;
  std::size_t start = 0;
  for (int field = 0; field < kind->second; ++field) {
    const std::size_t blank = entry.find(' ', start);
    if (blank == std::string_view::npos)
      return std::nullopt;
    start = blank + 1;
  }
  return entry.substr(start);
}

// The number of paths that the status lists, each once (a path deleted from the index and
// left untracked is listed twice); the entry after a rename's is its old path.
std::size_t changed_paths(std::string_view listed) {
  std::set<std::string, std::less<>> paths;
  bool old_path_next = false;
  for (const std::string& entry : split_nul(listed)) {
    if (std::exchange(old_path_next, false)) {
      paths.insert(entry);
      continue;
    }
    old_path_next = entry.starts_with('2');
    if (const std::optional<std::string_view> path = status_path(entry))
      paths.emplace(*path);
  }
  return paths.size();
}

// One look at the working tree decides whether there is anything to commit, so that a sync
// with nothing to do adds nothing to the index. Editor files and repositories of their own
// stay out (editor_files.hpp).
StepResult commit_local_changes(SyncSession& s) {
  GitResult listed =
      s.run(PullStep::Commit, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  if (!listed)
    return fail(PullStep::Commit, std::move(listed.error()));
  const detail::LeftOut left_out = detail::leave_out_of_commit(*listed);
  s.report.repositories_left_out = left_out.repositories;
  const std::size_t files = changed_paths(left_out.listed);
  if (files == 0)
    return {};
  const detail::AddCommand add = detail::add_all_but(left_out);
  if (GitResult added = s.git.run(PullStep::Commit, add.args, add.input, s.options.limits.step);
      !added)
    return fail(PullStep::Commit, std::move(added.error()));
  GitResult committed =
      s.run(PullStep::Commit, {"commit", "--quiet", "-m", commit_message(s.options)});
  if (!committed)
    return failure_of_commit(s, PullStep::Commit, std::move(committed.error()));
  // A second commit, of edits made while the sync ran, adds to the first.
  const std::size_t earlier = s.report.committed ? s.report.committed->files : 0;
  s.report.committed = LocalCommit{.commit = s.head().value_or(""), .files = earlier + files};
  return {};
}

// Whether origin has the branch. A fetch that failed only because origin has no such branch
// yet, with none fetched before, is the first sync of a new notes repository, which creates
// it.
std::expected<bool, PullFailure> fetch(SyncSession& s) {
  GitResult fetched = s.run(PullStep::Fetch, {"fetch", "origin", detail::fetch_refspec(s.branch)});
  if (fetched)
    return true;
  if (is_missing_remote_branch(fetched.error()) && !s.origin_tip())
    return false;
  return fail(PullStep::Fetch, std::move(fetched.error()));
}

// git's own message for a merge of origin's branch, which names the branch merged into
// unless it is main or master.
std::string merge_message(std::string_view branch) {
  std::string message = "Merge remote-tracking branch 'origin/" + std::string(branch) + "'";
  if (branch != "main" && branch != "master")
    message += " into " + std::string(branch);
  return message;
}

enum class TipPlace { InHead, AheadOfHead, Apart };

// Where origin's tip stands to HEAD: already in it, ahead of it, or apart from it.
std::expected<TipPlace, PullFailure> tip_place(SyncSession& s, const std::string& head,
                                               const std::string& tip) {
  if (head.empty())
    return TipPlace::AheadOfHead;
  // Exits with 1 where the histories are unrelated.
  GitResult base = s.git.run(PullStep::Merge, {"merge-base", head, tip}, std::nullopt,
                             s.options.limits.step, GitRunOptions{.accepted_exit_codes = {1}});
  if (!base)
    return fail(PullStep::Merge, std::move(base.error()));
  if (*base == tip)
    return TipPlace::InHead;
  return *base == head ? TipPlace::AheadOfHead : TipPlace::Apart;
}

// The merge commit, computed without the working tree. It runs no hooks: it records only
// what both sides committed, each side's commits having passed their own.
std::expected<std::string, PullFailure> merge_commit(SyncSession& s, const std::string& head,
                                                     const std::string& tip,
                                                     IntegrationReport& round) {
  auto tree = detail::merged_tree(s, head, tip, round);
  if (!tree)
    return std::unexpected(tree.error());
  GitResult commit = s.run(PullStep::Merge, {"commit-tree", *tree, "-p", head, "-p", tip, "-m",
                                             merge_message(s.branch)});
  if (!commit)
    return failure_of_commit(s, PullStep::Merge, std::move(commit.error()));
  return *std::move(commit);
}

// The merge (or the fast-forward) is computed first; then the marker goes down, and the
// working tree is brought to it file by file, never overwriting what the person saves
// meanwhile. A sync ended after that leaves the marker, and the next one finishes it.
StepResult merge_origin(SyncSession& s, IntegrationReport& round, const std::string& tip) {
  const std::string head = s.head().value_or("");
  const auto place = tip_place(s, head, tip);
  if (!place)
    return std::unexpected(place.error());
  if (*place == TipPlace::InHead)
    return {};
  std::string target = tip;
  if (*place == TipPlace::Apart) {
    auto merged = merge_commit(s, head, tip, round);
    if (!merged)
      return std::unexpected(merged.error());
    target = *std::move(merged);
  }
  if (StepResult aside = detail::set_local_files_aside(s, head, target, round); !aside)
    return aside;
  if (StepResult marked = detail::mark_tree_update_begun(s, head, target); !marked)
    return marked;
  auto updated = detail::update_working_tree(s, head, target, round);
  if (!updated)
    return std::unexpected(updated.error());
  detail::mark_merge_ended(s);
  // The person's saves that the update merged go with this sync rather than the next.
  if (updated->persons_merged > 0)
    return commit_local_changes(s);
  return {};
}

StepResult integrate(SyncSession& s) {
  IntegrationReport round;
  round.from = s.head().value_or("");
  const std::optional<std::string> tip = s.origin_tip();
  if (!tip)
    return fail(PullStep::Merge, local_error("the fetch left no " + remote_tracking_ref(s.branch)));
  const StepResult merged = *tip == round.from ? StepResult{} : merge_origin(s, round, *tip);
  round.to = s.head().value_or("");
  if (round.to == *tip && round.from != *tip)
    round.kind = Integration::FastForward;
  else if (round.to != round.from)
    round.kind = Integration::Merged;
  s.report.integrations.push_back(std::move(round));
  return merged;
}

// How origin refused a push that the next round can cure.
enum class Overtaken {
  No,
  // origin had commits that this side lacked: they were there when the push asked, so the
  // next fetch brings them.
  ByCommits,
  // another push was updating the branch at the same moment; it may not have ended by the
  // next fetch, or may fail itself.
  ByAnotherPush,
};

Overtaken overtaken_by(const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  if (nonzero == nullptr)
    return Overtaken::No;
  const std::string_view text = nonzero->stderr_text;
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (has("[rejected]") && (has("(fetch first)") || has("(non-fast-forward)")))
    return Overtaken::ByCommits;
  if (has("[remote rejected]") && (has("failed to update ref") || has("lock ref")))
    return Overtaken::ByAnotherPush;
  return Overtaken::No;
}

StepResult push(SyncSession& s) {
  const std::optional<std::string> head = s.head();
  const std::optional<std::string> tip = s.origin_tip();
  if (!head || head == tip)
    return {};
  GitResult pushed =
      s.run(PullStep::Push, {"push", "origin", s.branch_ref() + ":" + s.branch_ref()});
  if (!pushed)
    return fail(PullStep::Push, std::move(pushed.error()));
  s.report.pushed = PushReport{.from = tip.value_or(""), .to = *head};
  return {};
}

StepResult exchange_round(SyncSession& s) {
  const std::expected<bool, PullFailure> origin_has_branch = fetch(s);
  if (!origin_has_branch)
    return std::unexpected(origin_has_branch.error());
  if (*origin_has_branch) {
    if (StepResult integrated = integrate(s); !integrated)
      return integrated;
  }
  return push(s);
}

// The lock file that git could not create for the push ("Unable to create '<path>': File
// exists."), when it lies in origin's repository on this machine's disks: a push that was
// killed midway (its git-receive-pack with it) left it, and every later push of every machine
// is refused until it goes. A lock on a server is the server's, and is left alone.
std::optional<fs::path> origin_lock_in_the_way(SyncSession& s, const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  if (nonzero == nullptr)
    return std::nullopt;
  constexpr std::string_view kStart = "Unable to create '";
  constexpr std::string_view kEnd = "': File exists.";
  const std::string_view text = nonzero->stderr_text;
  const std::size_t start = text.find(kStart);
  const std::size_t end = start == std::string_view::npos ? start : text.find(kEnd, start);
  if (end == std::string_view::npos)
    return std::nullopt;
  const fs::path lock =
      text_to_path(text.substr(start + kStart.size(), end - start - kStart.size()));
  GitResult url = s.run(PullStep::Push, {"config", "--get", "remote.origin.url"});
  if (!url)
    return std::nullopt;
  std::string_view origin = *url;
  if (origin.starts_with("file://"))
    origin.remove_prefix(std::string_view("file://").size());
  std::error_code ec;
  const fs::path origin_dir = fs::weakly_canonical(text_to_path(origin), ec);
  fs::path lock_file = fs::weakly_canonical(lock, ec);
  if (ec || !lock.is_absolute() || !fs::is_directory(origin_dir, ec))
    return std::nullopt;
  const auto [origin_end, lock_rest] = std::ranges::mismatch(origin_dir, lock_file);
  if (origin_end != origin_dir.end() || lock_rest == lock_file.end())
    return std::nullopt;
  return lock_file;
}

Overtaken overtaken_by(const StepResult& round) {
  if (round || round.error().step != PullStep::Push)
    return Overtaken::No;
  return overtaken_by(round.error().error);
}

// Another round helps while origin moves on between the rounds: a round refused for commits
// that its fetch found origin without, where the round before found it too, was refused for
// a reason that no round cures (pushes that go elsewhere than fetches come from, say).
StepResult exchange_with_origin(SyncSession& s) {
  const std::uint32_t rounds = std::max<std::uint32_t>(1, s.options.push_rounds);
  detail::RoundWaits waits(s.options.round_wait_seed, s.options.round_wait,
                           s.options.round_wait_cap);
  std::optional<std::string> tip_before;
  for (;;) {
    ++s.report.rounds;
    StepResult done = exchange_round(s);
    const Overtaken overtaken = overtaken_by(done);
    if (overtaken == Overtaken::No || s.report.rounds >= rounds || detail::termination_requested())
      return done;
    std::optional<std::string> tip = s.origin_tip();
    if (overtaken == Overtaken::ByCommits && s.report.rounds > 1 && tip == tip_before)
      return done;
    tip_before = std::move(tip);
    if (overtaken == Overtaken::ByAnotherPush) {
      if (std::optional<fs::path> lock = origin_lock_in_the_way(s, done.error().error);
          lock && detail::remove_stale_lock_file(*lock))
        s.report.origin_locks_removed.push_back(*std::move(lock));
    }
    const std::chrono::milliseconds wait = waits.before_round(s.report.rounds + 1);
    s.report.round_waits.push_back(wait);
    detail::wait_unless_ended(wait);
  }
}

// A success that finds the record clean leaves the file alone: nothing in it would change,
// and its durable write costs more than a sync with nothing to do spends in git. A failure
// recorded by another run in between is cleared by the next success.
// Only a fetch that found no repository sets "failing": the reason is read from the step.
void record_outcome(const StepResult& exchanged, SyncReport& report) {
  const std::optional<PullFailure> failure =
      exchanged ? std::nullopt : std::optional<PullFailure>(exchanged.error());
  if (!failure) {
    SyncSettings stored = load_sync_settings();
    if (detail::apply_sync_outcome(stored, failure, now_timestamp()) == stored) {
      report.outcome_recorded = true;
      report.record = std::move(stored);
      return;
    }
  }
  detail::note_outcome(detail::store_sync_outcome(failure), report);
}

// Before any recovery, and before the check of the branch, which a rebase or git am in
// progress may hide: only what the program's marks prove its own is undone.
std::optional<SyncReport> left_to_the_person(const detail::GitLocation& location) {
  std::optional<HandOperation> operation =
      detail::hand_started_operation(location, detail::merge_is_marked(location.git_dir));
  if (!operation)
    return std::nullopt;
  SyncReport report;
  report.failure = PullFailure{
      .step = PullStep::Preserve,
      .error = Io{IoError::other(IoErrorKind::ResourceBusy,
                                 "a " + operation->name + " started by hand is in progress")}};
  report.hand_operation = std::move(operation);
  return report;
}

// The entries that an earlier sync recorded and did not live to name, by their place in the
// stash now; one the person dropped meanwhile is not named.
void note_unnamed_saves(SyncSession& s) {
  const std::vector<std::string> recorded = detail::saved_entries_unnamed(s.location.git_dir);
  if (recorded.empty())
    return;
  GitResult listed = s.run(PullStep::Preserve, {"stash", "list", "--format=%H"});
  if (!listed)
    return;
  std::size_t place = 0;
  for (std::string_view rest = *listed; !rest.empty(); ++place) {
    const std::size_t end = rest.find('\n');
    const std::string_view commit = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (std::ranges::find(recorded, commit) != recorded.end())
      s.report.unnamed_saves.push_back(StashEntry{.name = "stash@{" + std::to_string(place) + "}",
                                                  .commit = std::string(commit)});
  }
}

StepResult sync_under_lock(SyncSession& s) {
  note_unnamed_saves(s);
  if (StepResult recovered = recover_rebase(s); !recovered)
    return recovered;
  if (StepResult recovered = detail::recover_merge(s); !recovered)
    return recovered;
  s.report.head_before = s.head();
  if (StepResult committed = commit_local_changes(s); !committed || !s.options.exchange)
    return committed;
  StepResult exchanged = exchange_with_origin(s);
  // An interruption is no failure: the record and its schedule stay as they are.
  if (!detail::termination_requested())
    record_outcome(exchanged, s.report);
  detail::note_conflicted_files(s);
  return exchanged;
}

SyncReport fail_before_git(GitError error, PullStep step = PullStep::Arguments) {
  SyncReport report;
  report.failure = PullFailure{.step = step, .error = std::move(error)};
  return report;
}

}  // namespace

std::string_view to_text(Integration integration) {
  switch (integration) {
    case Integration::UpToDate:
      return "up to date";
    case Integration::FastForward:
      return "fast-forward";
    case Integration::Merged:
      return "merged";
  }
  return "unknown";
}

std::expected<void, GitError> SyncReport::result() const {
  if (failure)
    return std::unexpected(failure->error);
  return {};
}

namespace {

// Pulls and syncs of one working copy keep one record and one schedule.
void record_run(const detail::GitLocation& location, std::string_view branch, SyncReport& report) {
  std::expected<WorkingCopyRecord, IoError> stored =
      detail::store_run_under_lock(location, {.command = "sync",
                                              .branch = branch,
                                              .failure = report.failure,
                                              .interrupted = detail::termination_requested()});
  if (stored)
    report.next_retry_after_ts = stored->next_retry_after_ts;
  else
    report.working_copy_record_error = std::move(stored.error());
}

// A failure that met an index lock names it, whichever step it was.
void note_index_lock_in_the_way(const detail::GitLocation& location, PullFailure& failure) {
  if (!failure.index_lock)
    failure.index_lock = detail::index_lock_in_the_way(failure.error, location.git_dir);
}

// `location` is the working copy that `repo` lies in, found once by the caller.
SyncReport sync_found(std::string_view branch, const fs::path& repo,
                      const std::optional<detail::GitLocation>& location,
                      const SyncOptions& options) {
  std::expected<std::string, GitError> repo_argument = detail::checked_arguments(branch, repo);
  if (!repo_argument)
    return fail_before_git(std::move(repo_argument.error()));
  auto lock = detail::lock_working_copy(location, options.limits, "sync " + std::string(branch));
  if (!lock)
    return fail_before_git(std::move(lock.error()), PullStep::Lock);
  if (location) {
    if (std::optional<SyncReport> left = left_to_the_person(*location))
      return *std::move(left);
  }
  if (const std::optional<std::string> problem = checkout_problem(location, repo, branch);
      problem || !location)
    return fail_before_git(invalid_input(problem.value_or("not a git working copy")));
  // git runs at the top of the working tree: the paths it lists, which the merge settles
  // and writes, are named from there.
  std::string top_argument = detail::path_argument(location->top).value_or(*repo_argument);
  SyncReport report;
  SyncSession session{.branch = std::string(branch),
                      .repo = location->top,
                      .location = *location,
                      .options = options,
                      .report = report,
                      .git = WorkingCopyGit(std::move(top_argument), report.commands,
                                            options.limits.network_terminal)};
  if (auto index_lock = detail::remove_stale_index_lock(location->git_dir))
    report.index_lock = IndexLockReport{.path = index_lock->path, .removed = index_lock->removed};
  if (StepResult synced = sync_under_lock(session); !synced) {
    report.failure = std::move(synced.error());
    note_index_lock_in_the_way(*location, *report.failure);
  }
  // Every recorded entry is named now: the earlier ones above, this run's as it saved them.
  detail::forget_saved_entries(location->git_dir);
  report.head_after = session.head();
  // A sync that only committed leaves the schedule to the exchange that was not due.
  if (options.exchange)
    record_run(*location, branch, report);
  return report;
}

}  // namespace

SyncReport sync_branch(std::string_view branch, const fs::path& repo, const SyncOptions& options) {
  return sync_found(branch, repo, detail::find_working_copy(repo), options);
}

SyncReport sync_branch(std::string_view branch, const WorkingCopy& working_copy,
                       const SyncOptions& options) {
  return sync_found(branch, working_copy.dir(), working_copy.location(), options);
}

}  // namespace ozk
