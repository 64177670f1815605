// The refusals of a remote as git, OpenSSH and the common hosts word them, the lines of the
// server that a failure shows, and the rule that only a fetch that found no repository
// turns the sync record "failing".

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/engine/pull_outcome.hpp"
#include "common/remote_failure.hpp"
#include "common/settings.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

// Serves both parameterized suites below, since it needs nothing from a case but a `name`.
// GoogleTest builds the test's full name from the result, so names must be unique within a suite
// and hold no blanks or punctuation such as "-".
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& tested) const {
    return tested.param.name;
  }
};

// One output text and the refusal it must be read as. The step is part of the input because equal
// words can mean different things: "Repository not found." is NotFound for a fetch but nothing for
// a push.
struct RefusalCase {
  const char* name;
  PullStep step;
  const char* text;
  // Empty means that the text names no known refusal, not that the step succeeded.
  std::optional<RemoteRefusal> expected;
};

// Instantiated as "Texts/RemoteRefusalWording", so the plain TEST that uses the same suite name
// further down lands in a separate suite and does not clash with this fixture.
class RemoteRefusalWording : public testing::TestWithParam<RefusalCase> {};

TEST_P(RemoteRefusalWording, IsToldByItsStepAndWords) {
  EXPECT_EQ(remote_refusal(GetParam().step, GetParam().text), GetParam().expected);
}

// SSH failures of different causes end with this text: HostKey and SshMissing below share its
// first line. One test passes it alone; another appends it to a push's output to see which of its
// lines survive.
constexpr const char* kAccessAdvice =
    "fatal: Could not read from remote repository.\n\nPlease make sure you have the correct "
    "access rights\nand the repository exists.\n";

// Several cases carry "404" inside a commit id, such as 5404c1e or 0e92934041ab404ccd10, and must
// not become NotFound. The protected-branch cases also contain "hook declined", so the more
// specific ProtectedBranch has to win over HookDeclined; HookWith404 has the same "(pre-receive
// hook declined)" without the branch wording. OriginMoved and Unreachable are failures too, but no
// refusals, hence the empty result.
INSTANTIATE_TEST_SUITE_P(
    Texts, RemoteRefusalWording,
    testing::Values(
        RefusalCase{"GitHubMissing", PullStep::Fetch,
                    "remote: Repository not found.\nfatal: repository "
                    "'https://github.com/o/notes.git/' not found\n",
                    RemoteRefusal::NotFound},
        RefusalCase{"HttpMissing", PullStep::Fetch,
                    "fatal: repository 'https://127.0.0.1:8443/git/x.git/' not found\n",
                    RemoteRefusal::NotFound},
        RefusalCase{"Http404", PullStep::Fetch,
                    "fatal: unable to access 'https://h/x/': The requested URL returned error: "
                    "404\n",
                    RemoteRefusal::NotFound},
        RefusalCase{"SshMissing", PullStep::Fetch,
                    "fatal: '/srv/notes.git' does not appear to be a git repository\nfatal: "
                    "Could not read from remote repository.\n",
                    RemoteRefusal::NotFound},
        RefusalCase{"GitLabMissing", PullStep::Fetch,
                    "remote: \nremote: ========\nremote: \nremote: The project you were looking "
                    "for could not be found or you don't have permission to view it.\n",
                    RemoteRefusal::NotFound},
        // The same words after the fetch are no missing repository.
        RefusalCase{"PushSaysNotFound", PullStep::Push, "remote: Repository not found.\n",
                    std::nullopt},
        RefusalCase{"LockedRefWith404", PullStep::Push,
                    " ! [remote rejected] main -> main (cannot lock ref 'refs/heads/main': is at "
                    "0e92934041ab404ccd10 but expected 77c1d20e)\n",
                    std::nullopt},
        RefusalCase{"HookWith404", PullStep::Push,
                    "remote: commit 5404c1e is not signed\nTo h:notes.git\n ! [remote rejected] "
                    "main -> main (pre-receive hook declined)\n",
                    RemoteRefusal::HookDeclined},
        RefusalCase{"RebaseWith404", PullStep::Rebase, "error: could not apply 404a1b2... mine\n",
                    std::nullopt},
        RefusalCase{"HostKey", PullStep::Fetch,
                    "Host key verification failed.\nfatal: Could not read from remote "
                    "repository.\n",
                    RemoteRefusal::HostKeyUnknown},
        RefusalCase{"NoUserName", PullStep::Push,
                    "fatal: could not read Username for 'https://h': terminal prompts disabled\n",
                    RemoteRefusal::CredentialsMissing},
        RefusalCase{"WrongPassword", PullStep::Fetch,
                    "fatal: Authentication failed for 'https://h/x.git/'\n",
                    RemoteRefusal::PasswordRefused},
        RefusalCase{"KeyRefused", PullStep::Fetch, "git@h: Permission denied (publickey).\n",
                    RemoteRefusal::KeyRefused},
        RefusalCase{"Forbidden", PullStep::Push,
                    "remote: reader may read but not write\nfatal: unable to access "
                    "'https://h/x/': The requested URL returned error: 403\n",
                    RemoteRefusal::PermissionDenied},
        RefusalCase{"GitHubDenied", PullStep::Push,
                    "ERROR: Permission to o/notes.git denied to someone.\n",
                    RemoteRefusal::PermissionDenied},
        RefusalCase{
            "GitoliteDenied", PullStep::Push,
            "FATAL: W any notes alice DENIED by fallthru\n(or you mis-spelled the reponame)\n",
            RemoteRefusal::PermissionDenied},
        RefusalCase{"GitHubProtected", PullStep::Push,
                    "remote: error: GH006: Protected branch update failed for refs/heads/main.\n "
                    "! [remote rejected] main -> main (protected branch hook declined)\n",
                    RemoteRefusal::ProtectedBranch},
        RefusalCase{"GitLabProtected", PullStep::Push,
                    "remote: GitLab: You are not allowed to push code to protected branches on "
                    "this project.\n ! [remote rejected] main -> main (pre-receive hook "
                    "declined)\n",
                    RemoteRefusal::ProtectedBranch},
        RefusalCase{
            "OriginMoved", PullStep::Push,
            " ! [rejected]        main -> main (fetch first)\nhint: Updates were rejected\n",
            std::nullopt},
        RefusalCase{"Unreachable", PullStep::Fetch,
                    "fatal: unable to access 'http://127.0.0.1:1/x/': Failed to connect\n",
                    std::nullopt}),
    CaseName{});

// The advice speaks of access rights and of whether the repository exists, so a loose match could
// take it for PermissionDenied or NotFound. The cause has to come from an earlier line, and
// without one the result stays empty.
TEST(RemoteRefusalWording, SshAdviceAloneTellsNothing) {
  EXPECT_EQ(remote_refusal(PullStep::Fetch, kAccessAdvice), std::nullopt);
}

TEST(ServerLines, KeepTheServersWordsAndGitsVerdictWithoutHintsOrNoise) {
  // Of this text three lines stay. The blank "remote: " line, the "To" line, "error: failed to
  // push some refs", the hint and the access advice after the "fatal:" line go. The kept lines
  // also lose the "\r" at the end and the blank before "!".
  const std::string text =
      "remote: \nremote: commit 5404c1e is not signed\r\nTo ssh://h/notes.git\n ! [remote "
      "rejected] main -> main (pre-receive hook declined)\nerror: failed to push some refs to "
      "'ssh://h/notes.git'\nhint: see the hook\n\n" +
      std::string(kAccessAdvice);
  // The parentheses around the vector are needed: the preprocessor does not treat braces as
  // grouping, so the commas between the strings would otherwise split the macro's arguments.
  EXPECT_EQ(server_lines(text), (std::vector<std::string>{
                                    "remote: commit 5404c1e is not signed",
                                    "! [remote rejected] main -> main (pre-receive hook declined)",
                                    "fatal: Could not read from remote repository."}));
  // The second argument caps the number of lines and keeps the first ones, so "remote: three" is
  // dropped.
  EXPECT_EQ(server_lines("remote: one\nremote: two\nremote: three\n", 2),
            (std::vector<std::string>{"remote: one", "remote: two"}));
}

// The sync record: "failing" only where the fetch found no repository.
struct SyncOutcomeCase {
  const char* name;
  PullFailure failure;
  // Also decides the expected failure count: 0 when failing, 1 otherwise.
  bool failing;
  // The reason as stored: "remote-404" for a missing repository, "timeout" for a timeout, and for
  // other nonzero exits "nonzero: " followed by the output without its final line end.
  const char* reason;
};

class SyncRecordRule : public testing::TestWithParam<SyncOutcomeCase> {};

// Applies one failure to an enabled record, then a success to the outcome.
TEST_P(SyncRecordRule, FailingOnlyForAFetchThatFoundNoRepository) {
  const SyncOutcomeCase& c = GetParam();
  SyncSettings before;
  before.state = SyncState::Enabled;
  const SyncSettings after = detail::apply_sync_outcome(before, c.failure, "2026-03-02T14:03:05Z");
  EXPECT_EQ(after.state == SyncState::Failing, c.failing);
  // The stored reason is an optional, and an empty one never equals a text, so this also proves
  // that a reason was set.
  EXPECT_EQ(after.last_failure_reason, c.reason);
  EXPECT_EQ(after.consecutive_failures, c.failing ? 0U : 1U) << "a missing remote is not retried";
  // No failure stands for a successful sync, which must clear the reason even when the record had
  // turned failing.
  EXPECT_EQ(
      detail::apply_sync_outcome(after, std::nullopt, "2026-03-02T14:04:05Z").last_failure_reason,
      std::nullopt);
}

// Two cases have "404" in the output of a push or a merge, where it says nothing about the
// repository. FetchTimeout is the reverse: the right step, but no sign that the repository is
// missing.
INSTANTIATE_TEST_SUITE_P(
    Steps, SyncRecordRule,
    testing::Values(
        SyncOutcomeCase{
            "FetchNotFound",
            {.step = PullStep::Fetch, .error = Nonzero{"remote: Repository not found.\n"}},
            true,
            "remote-404"},
        SyncOutcomeCase{
            "PushWith404",
            {.step = PullStep::Push, .error = Nonzero{"remote: commit 5404c1e is not signed\n"}},
            false,
            "nonzero: remote: commit 5404c1e is not signed"},
        SyncOutcomeCase{"MergeWith404",
                        {.step = PullStep::Merge, .error = Nonzero{"error: 404 in the way\n"}},
                        false,
                        "nonzero: error: 404 in the way"},
        SyncOutcomeCase{
            "FetchTimeout", {.step = PullStep::Fetch, .error = Timeout{}}, false, "timeout"}),
    CaseName{});

// What a scheduled pull does after pull_branch took "404" in a rebase's text for a missing
// remote.
class SettleFailing : public testing::Test {
 protected:
  // A failed ASSERT returns from this helper alone, so the test is marked failed but its body runs
  // on.
  void store(const SyncSettings& settings) { ASSERT_TRUE(save_sync_settings(settings)); }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the lock is taken before the home directory is overridden and outlives the
  // override, and `home_` can read the path of `temp_`.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir temp_;
  test::HomeOverride home_{temp_.path()};
  // The "404" here is the start of a commit id, and the step is a rebase, so it must not count as
  // a missing remote.
  const PullFailure rebase_ = {.step = PullStep::Rebase,
                               .error = Nonzero{"error: could not apply 404a1b2... mine\n"}};
};

// The stored record says failing, while the caller passes the state from before the pull, Enabled,
// and the real failure. The state must return to Enabled, and the rebase failure must be recorded
// like an ordinary one, with a count of 1 and a time for the next retry.
TEST_F(SettleFailing, PutsTheStateBackAndCountsTheFailure) {
  SyncSettings failing;
  failing.state = SyncState::Failing;
  failing.last_failure_reason = "remote-404";
  store(failing);

  const auto settled = settle_failing_after_pull(SyncState::Enabled, rebase_);

  // The result is nested: the outer level tells that the call itself worked, the inner one holds
  // the record if it was changed. Both are asserted before `**settled` reads through them.
  ASSERT_TRUE(settled.has_value());
  ASSERT_TRUE(settled->has_value());
  const SyncSettings stored = load_sync_settings();
  // The returned record and the one on disk must agree, so a caller can go on with the result
  // without loading it again.
  EXPECT_EQ(stored, **settled);
  EXPECT_EQ(stored.state, SyncState::Enabled);
  EXPECT_EQ(stored.last_failure_reason, "nonzero: error: could not apply 404a1b2... mine");
  EXPECT_EQ(stored.consecutive_failures, 1U);
  EXPECT_TRUE(stored.next_retry_after_ts.has_value());
}

// Two reasons to keep a failing record: it was failing before this pull, so a later rebase failure
// does not revive it, or the fetch itself failed, so the state may rightly stand.
TEST_F(SettleFailing, LeavesARecordThatWasFailingBeforeOrOneOfTheFetch) {
  SyncSettings failing;
  failing.state = SyncState::Failing;
  failing.last_failure_reason = "remote-404";
  store(failing);
  const PullFailure fetch = {.step = PullStep::Fetch, .error = Nonzero{"x 404"}};

  // Both pairs run against the one record stored above. That works because neither may change it,
  // which the comparison at the end of each round checks.
  for (const auto& [state, failure] :
       {std::pair{SyncState::Failing, rebase_}, std::pair{SyncState::Enabled, fetch}}) {
    const auto settled = settle_failing_after_pull(state, failure);
    ASSERT_TRUE(settled.has_value());
    // An empty inner value reports that nothing was changed, as distinct from a failed call.
    EXPECT_FALSE(settled->has_value());
    EXPECT_EQ(load_sync_settings(), failing);
  }
}

}  // namespace
}  // namespace ozk
