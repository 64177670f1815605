#pragma once

// The least a program can do to run git as a child: posix_spawnp, poll on its pipes,
// waitpid. The benchmarks measure the library against it.

#include <cstddef>
#include <string>
#include <vector>

namespace ozk::bench {

enum class Keep { everything, nothing };

struct BareOutcome {
  std::size_t out_bytes = 0;
  bool success = false;  // exited with code 0
};

// Starts git with both outputs on pipes, reads them with poll until both end and waits
// for the exit. Keeps standard output in a string (appended to, as a plain program would)
// or drops it.
BareOutcome bare_spawn(const std::vector<std::string>& args, Keep keep);

// The number of bytes read from standard output.
std::size_t bare_run(const std::vector<std::string>& args, Keep keep);

}  // namespace ozk::bench
