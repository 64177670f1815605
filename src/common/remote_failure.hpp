#pragma once

// Why a step that talks to origin (the fetch, the push) failed, read from what git and the
// server said about that step: the repository is not there, the host or the person could
// not be authenticated, the server refused the access, or a hook of the server refused the
// push. Each is told apart by the wording of git, OpenSSH and the common hosting services.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/pull_report.hpp"
#include "common/settings.hpp"

namespace ozk {

enum class RemoteRefusal {
  NotFound,            // the fetch says the repository does not exist (or is hidden)
  HostKeyUnknown,      // ssh could not verify the server's host key
  CredentialsMissing,  // https wanted a user name or password that nobody could give
  KeyRefused,          // ssh: the key was refused, or it needs a passphrase that nobody gave
  PasswordRefused,     // https: the user name or password was refused
  PermissionDenied,    // authenticated, but not allowed (a read-only user, a 403)
  ProtectedBranch,     // the server protects the branch from this push
  HookDeclined,        // a hook of the server refused the push
};

// The refusal that `git_text` (git's standard error) tells of the step `step`, or nullopt
// when it tells none of them (a network error, origin moved, a local failure). NotFound only
// ever comes from the fetch: a push, a merge or a hook whose text holds "404" in an object
// id or a message is no missing repository.
std::optional<RemoteRefusal> remote_refusal(PullStep step, std::string_view git_text);

// Whether the fetch's standard error says that the remote repository was not found:
// "Repository not found", "does not appear to be a git repository", "repository '...' not
// found", or an http 404 of the fetch.
bool fetch_found_no_repository(std::string_view fetch_text);

// The lines of git's standard error that carry the server's own words and git's verdict,
// in order: the "remote:" lines (the hooks', the server's), the refused refs, and the errors
// ("fatal:", "error:", ssh's lines); without blank lines, git's hints and the "To <url>"
// line. At most `limit` lines.
std::vector<std::string> server_lines(std::string_view git_text, std::size_t limit = 20);

// For a program that runs pulls on a schedule, after a pull that failed with `failure`.
// pull_branch records a failed rebase whose text holds "404" anywhere (an object id, a
// message) as a missing remote and sets "failing"; only a fetch that found no repository
// should keep scheduled runs off. Where the stored record shows such a case (state
// "failing", reason "remote-404", a failure after the fetch) and the state before the pull
// was `state_before`, not "failing", this stores what any other failure leaves: that state,
// the failure counted with git's own words and its retry time. Returns the record as saved,
// nullopt where nothing needed changing, or the update's error.
std::expected<std::optional<SyncSettings>, IoError> settle_failing_after_pull(
    SyncState state_before, const PullFailure& failure);

}  // namespace ozk
