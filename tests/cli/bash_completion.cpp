/*
 * Runs the completion script's function in a bash child that reads no startup files, with the
 * completion variables set by hand, and hands back whatever the child printed.
 */
#include "bash_completion.hpp"

#include <utility>

#include "sync_fixtures.hpp"

namespace ozk::test {

ChildResult complete(const std::vector<std::string>& words) {
  const std::string script =
      R"(source "$1" && shift && COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) && _ozk_sync &&
         printf '%s\n' "${COMPREPLY[@]}")";
  // The word after the script text becomes $0, so the completion script's path is $1 and, once
  // shifted away, the rest are the words.
  std::vector<std::string> args = {"--norc", "--noprofile", "-c",
                                   script,   "bash",        OZK_SYNC_COMPLETION};
  args.insert(args.end(), words.begin(), words.end());
  auto result = run_child("bash", args);
  if (!result) {
    throw FixtureFailure("cannot start bash: " + display_text(result.error()));
  }
  return std::move(*result);
}

}  // namespace ozk::test
