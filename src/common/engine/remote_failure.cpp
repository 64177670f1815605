// The refusals of a remote, told apart by the words of git, OpenSSH and the common hosts.

#include "common/remote_failure.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.hpp"

namespace ozk {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Whether `text` (already lower case) holds any of `parts` (lower case).
template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.contains(part); });
}

// "repository 'https://host/x.git/' not found": git's own words for an http 404.
bool names_missing_repository(std::string_view lower) {
  for (std::size_t at = lower.find("repository '"); at != std::string_view::npos;
       at = lower.find("repository '", at + 1)) {
    const std::size_t line_end = lower.find('\n', at);
    const std::string_view line = lower.substr(at, line_end - at);
    if (line.contains("' not found"))
      return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kNotFound = {
    "repository not found",                    // GitHub, Bitbucket
    "does not appear to be a git repository",  // git over ssh and paths
    "the requested url returned error: 404",   // git over http, without the repository line
    "the project you were looking for could not be found",  // GitLab
};

constexpr std::array<std::string_view, 1> kHostKey = {"host key verification failed"};

constexpr std::array<std::string_view, 2> kCredentialsMissing = {"could not read username for",
                                                                 "could not read password for"};

constexpr std::array<std::string_view, 3> kKeyRefused = {"permission denied (publickey",
                                                         "permission denied (password",
                                                         "permission denied (keyboard-interactive"};

constexpr std::array<std::string_view, 2> kPasswordRefused = {
    "authentication failed for",  // git over http
    "the requested url returned error: 401"};

constexpr std::array<std::string_view, 2> kProtectedBranch = {
    "protected branch",  // GitHub's GH006, GitLab's "protected branches", hooks that say so
    "protected ref",
};

constexpr std::array<std::string_view, 6> kPermission = {
    "the requested url returned error: 403",
    "permission denied",  // after ssh's own "Permission denied (publickey)" was ruled out
    "access denied",
    " denied to ",                  // GitHub: "Permission to x/y.git denied to user."
    "denied by",                    // gitolite: "W any notes alice DENIED by fallthru"
    "you are not allowed to push",  // GitLab
};

constexpr std::array<std::string_view, 1> kHookDeclined = {"hook declined"};

// git's general advice after a failed connection, which names no cause.
constexpr std::array<std::string_view, 4> kNoise = {
    "please make sure you have the correct access rights", "and the repository exists.",
    "error: failed to push some refs", "hint:"};

}  // namespace

bool fetch_found_no_repository(std::string_view fetch_text) {
  const std::string lower = lower_ascii(fetch_text);
  return holds_any(lower, kNotFound) || names_missing_repository(lower);
}

std::optional<RemoteRefusal> remote_refusal(PullStep step, std::string_view git_text) {
  const std::string lower = lower_ascii(git_text);
  if (step == PullStep::Fetch && fetch_found_no_repository(git_text))
    return RemoteRefusal::NotFound;
  if (holds_any(lower, kHostKey))
    return RemoteRefusal::HostKeyUnknown;
  if (holds_any(lower, kCredentialsMissing))
    return RemoteRefusal::CredentialsMissing;
  if (holds_any(lower, kKeyRefused))
    return RemoteRefusal::KeyRefused;
  if (holds_any(lower, kPasswordRefused))
    return RemoteRefusal::PasswordRefused;
  if (step == PullStep::Push && holds_any(lower, kProtectedBranch))
    return RemoteRefusal::ProtectedBranch;
  if (holds_any(lower, kPermission))
    return RemoteRefusal::PermissionDenied;
  if (step == PullStep::Push && holds_any(lower, kHookDeclined))
    return RemoteRefusal::HookDeclined;
  return std::nullopt;
}

std::vector<std::string> server_lines(std::string_view git_text, std::size_t limit) {
  std::vector<std::string> lines;
  while (!git_text.empty() && lines.size() < limit) {
    const std::size_t end = git_text.find_first_of("\r\n");
    const std::string_view line = trim_white_space(git_text.substr(0, end));
    git_text = end == std::string_view::npos ? std::string_view{} : git_text.substr(end + 1);
    const std::string lower = lower_ascii(line);
    if (line.empty() || trim_white_space(line) == "remote:" || line.starts_with("To ") ||
        std::ranges::any_of(kNoise, [&](std::string_view noise) { return lower.contains(noise); }))
      continue;
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace ozk
