/*
 * Turns a failed fetch or push into words a person can act on. remote_text first narrows a failure
 * to git's own output, then remote_refusal classifies it and refusal_text supplies the cause and
 * the commands to try. remote_cause and remote_detail_lines make the same classification, so the
 * server's lines complement the cause instead of repeating it.
 */
#include "cli/remote_messages.hpp"

#include <algorithm>

#include "cli/prompts.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "common/remote_failure.hpp"
#include "common/text.hpp"

namespace ozk::cli {
namespace {

// Null for another step and for a fetch or push that failed in another way than Nonzero, so
// callers must test it. The pointer leads into failure.error and must not outlive the failure.
const Nonzero* remote_text(const PullFailure& failure) {
  if (failure.step != PullStep::Fetch && failure.step != PullStep::Push) {
    return nullptr;
  }
  return failure.error.get_if<Nonzero>();
}

std::string refusal_text(RemoteRefusal refusal, const std::filesystem::path& repo, PullStep step) {
  // Starts with "then run", so a case that uses it has to end its own text with a comma and a
  // blank.
  const std::string try_once =
      "then run " + git_command(repo, "ls-remote origin") + " once on a terminal";
  switch (refusal) {
    case RemoteRefusal::NotFound:
      return "the server has no such repository; origin's URL: " +
             git_command(repo, "remote get-url origin");
    case RemoteRefusal::HostKeyUnknown:
      return "ssh cannot verify the server's host key (not yet known, or changed) and nobody "
             "was there to confirm it; to check and accept it, connect once on a terminal: " +
             git_command(repo, "ls-remote origin") + " (or ssh -T to the server)";
    case RemoteRefusal::CredentialsMissing:
      return "the server asks for a user name and password, and no credential helper gives "
             "them; configure one (git config --global credential.helper store, or your "
             "system's), " +
             try_once + " to enter them";
    case RemoteRefusal::KeyRefused:
      return "the server refused the ssh key, or the key needs its passphrase and no agent "
             "holds it; add the key to the agent (ssh-add), or give the timer a key without "
             "passphrase (a deploy key), " +
             try_once;
    case RemoteRefusal::PasswordRefused:
      return "the server refused the user name or password; correct them in the credential "
             "helper (git credential reject forgets the stored ones), " +
             try_once + " to enter them";
    case RemoteRefusal::PermissionDenied:
      return std::string("the server refused the access: this user or key may not ") +
             (step == PullStep::Push ? "push to" : "fetch from") + " the repository";
    case RemoteRefusal::ProtectedBranch:
      return "the server protects the branch against this push";
    case RemoteRefusal::HookDeclined:
      return "a hook of the server refused the push";
  }
  // Reached only by a value that no case names. Without a default, a compiler that checks enum
  // switches can point out a new RemoteRefusal.
  return "the server refused the " + std::string(to_text(step));
}

}  // namespace

std::optional<std::string> remote_cause(const std::filesystem::path& repo,
                                        const PullFailure& failure) {
  const Nonzero* nonzero = remote_text(failure);
  if (nonzero == nullptr) {
    return std::nullopt;
  }
  const std::optional<RemoteRefusal> refusal = remote_refusal(failure.step, nonzero->stderr_text);
  if (!refusal) {
    return std::nullopt;
  }
  return refusal_text(*refusal, repo, failure.step);
}

std::vector<std::string> remote_detail_lines(const PullFailure& failure) {
  const Nonzero* nonzero = remote_text(failure);
  if (nonzero == nullptr) {
    return {};
  }
  // Without a cause of its own, the failure's line shows git's first line already.
  const bool told_by_cause = remote_refusal(failure.step, nonzero->stderr_text).has_value();
  // Empty means that the failure's line holds the cause instead of git's text, so no server line
  // counts as shown.
  const std::string shown = told_by_cause ? std::string() : display_text(failure.error);
  // git asks the askpass that the program gave ssh too: its failure is no news.
  const std::string own_askpass =
      "unable to read askpass response from '" + std::string(kFailingAskpass) + "'";
  std::vector<std::string> lines;
  for (const std::string& line : server_lines(nonzero->stderr_text)) {
    if (line.contains(own_askpass)) {
      continue;
    }
    // Compares the end, since display_text may put words before git's line: if it ends in "fatal:
    // no such ref", that line is dropped here. Both sides must be escaped alike to match.
    if (shown.empty() || !shown.ends_with(printable_text(line))) {
      lines.push_back("  " + printable_text(line));
    }
  }
  return lines;
}

}  // namespace ozk::cli
