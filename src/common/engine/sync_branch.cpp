// The two-way sync: commit, fetch, merge keeping both sides' lines, push.

#include "common/sync_branch.hpp"

#include <utility>

namespace ozk {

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

SyncReport sync_branch(std::string_view /*branch*/, const std::filesystem::path& /*repo*/,
                       const SyncOptions& /*options*/) {
  SyncReport report;
  report.failure = PullFailure{
      .step = PullStep::Arguments,
      .error = Io{IoError::other(IoErrorKind::Unsupported, "sync_branch: not implemented yet")}};
  return report;
}

}  // namespace ozk
