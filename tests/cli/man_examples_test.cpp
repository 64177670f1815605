// The manual page's EXAMPLES against what the program prints: each command that a message
// tells people to run appears in an example as the message words it, so that neither can
// change without the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pull_messages.hpp"
#include "cli/sync_messages.hpp"
#include "fixed_clock.hpp"

namespace ozk::cli {
namespace {

using test_clock::kClock;

// The working copy of the examples, as people type it, and as the program would be given it.
constexpr std::string_view kTyped = "~/notes";
const std::filesystem::path kRepo = "/home/me/notes";
const std::string kEntry = "3f2c5d0e9a7b41c8d2e6f0a1b3c5d7e9f1a2e91a";

// The lines between .nf and .fi, with roff's escapes of the page undone.
std::vector<std::string> example_lines() {
  std::ifstream file(OZK_SYNC_H2M, std::ios::binary);
  const std::string page{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  bool inside = false;
  std::size_t start = 0;
  while (start < page.size()) {
    const std::size_t end = std::min(page.find('\n', start), page.size());
    std::string line = page.substr(start, end - start);
    start = end + 1;
    if (line == ".nf" || line == ".fi") {
      inside = line == ".nf";
      continue;
    }
    if (!inside)
      continue;
    for (std::size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at))
      line.erase(at, 1);
    lines.push_back(line);
  }
  return lines;
}

// All that the messages say, with the working copy as the examples type it.
std::string said(const Messages& messages) {
  std::string text;
  for (const auto* lines : {&messages.out, &messages.err}) {
    for (const std::string& line : *lines)
      text += line + "\n";
  }
  const std::string shown = shell_path(kRepo);
  for (std::size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at))
    text.replace(at, shown.size(), kTyped);
  return text;
}

Messages after_a_pull_that_stashed() {
  PullReport report;
  report.stashed = StashEntry{.name = "stash@{0}", .commit = kEntry};
  return pull_messages("main", kRepo, report, kClock);
}

Messages after_a_pull_that_stopped_on_a_conflict() {
  PullReport report;
  report.rebase_in_progress = true;
  report.conflicted_files = {"notes.txt"};
  report.failure = PullFailure{.step = PullStep::Rebase, .error = Nonzero{"CONFLICT\n"}};
  return pull_messages("main", kRepo, report, kClock);
}

Messages after_a_sync_that_brought_in_a_conflict() {
  SyncReport report;
  report.files_with_markers = {"notes.md"};
  report.conflicts_to_name = {"notes.md"};
  return sync_messages("main", kRepo, WorkingCopyState{}, report, kClock);
}

TEST(ManPageExamples, RunTheCommandsThatTheProgramNames) {
  struct Case {
    const char* name;
    Messages messages;
    std::string command;  // as the message words it, with the working copy typed
  };
  const Case cases[] = {
      {"restore stashed changes", after_a_pull_that_stashed(),
       "git -C ~/notes stash apply " + kEntry},
      {"go on with the rebase", after_a_pull_that_stopped_on_a_conflict(),
       "git -C ~/notes rebase --continue"},
      {"give the rebase up", after_a_pull_that_stopped_on_a_conflict(),
       "ozk-sync recover -C ~/notes"},
      {"sync again once settled", after_a_sync_that_brought_in_a_conflict(),
       "ozk-sync sync main -C ~/notes"},
      {"list the files in conflict", after_a_sync_that_brought_in_a_conflict(),
       "ozk-sync status -C ~/notes"},
  };
  const std::vector<std::string> examples = example_lines();
  ASSERT_FALSE(examples.empty()) << OZK_SYNC_H2M;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(said(c.messages).find(c.command), std::string::npos) << said(c.messages);
    EXPECT_TRUE(std::ranges::any_of(examples, [&](const std::string& line) {
      return line.find(c.command) != std::string::npos;
    })) << c.command;
  }
}

}  // namespace
}  // namespace ozk::cli
