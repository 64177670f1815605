#pragma once

// The program's bash completion script, run in a bash child process as bash runs it on <TAB>.

#include <string>
#include <vector>

#include "child_process.hpp"

namespace ozk::test {

// The completions bash would offer for the words on the command line, the last being the
// word under the cursor; one a line.
ChildResult complete(const std::vector<std::string>& words);

}  // namespace ozk::test
