#pragma once

// How a fetch or a push that the remote refused is told: the cause in people's words, with
// what to do once by hand on a terminal, and the server's own lines below it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/pull_report.hpp"

namespace ozk::cli {

// The cause of a fetch or push that git ended unsuccessfully, when remote_refusal tells it
// ("the server refused the ssh key, or ...; add the key to the agent ..."); nullopt for
// other steps, other failures and refusals that it does not tell.
std::optional<std::string> remote_cause(const std::filesystem::path& repo,
                                        const PullFailure& failure);

// The lines of git's text that a fetch's or a push's failure line leaves out (server_lines,
// without the first line that display_text shows), each indented by two spaces; none for
// other steps and failures.
std::vector<std::string> remote_detail_lines(const PullFailure& failure);

}  // namespace ozk::cli
