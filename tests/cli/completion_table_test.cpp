// The completion script's words follow the program's command table: the commands that
// `ozk-sync --help` lists (the table's rows, in its order) are those it completes, and each
// command's options are those that the command's --help lists. A command or an option added
// to the program and not to the script fails here.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bash_completion.hpp"
#include "child_process.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"

namespace ozk::test {
namespace {

std::string help_of(const std::vector<std::string>& args) {
  auto result = run_child(OZK_SYNC_PROGRAM, args);
  if (!result || result->exit_code != 0) {
    throw FixtureFailure("ozk-sync --help failed");
  }
  return std::move(result->stdout_bytes);
}

// The lines of a help section ("Commands:", "Options:") up to the blank line after it.
std::vector<std::string> section(const std::string& help, std::string_view heading) {
  std::istringstream lines(help);
  std::vector<std::string> found;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line == heading) {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside) {
      found.push_back(line);
    }
  }
  return found;
}

// The first word of each entry of the section; a line that continues a description (more
// indented) starts with none.
std::vector<std::string> entry_words(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      words.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return words;
}

std::vector<std::string> program_commands() {
  return entry_words(section(help_of({"--help"}), "Commands:"));
}

// "-C,--repo" as two options; -h, which the completion leaves to --help, not at all.
std::set<std::string> help_options(const std::string& command) {
  std::set<std::string> options;
  for (const std::string& entry : entry_words(section(help_of({command, "--help"}), "Options:"))) {
    std::istringstream names(entry);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "-h") {
        options.insert(name);
      }
    }
  }
  return options;
}

std::vector<std::string> offered(const std::vector<std::string>& words) {
  const ChildResult result = complete(words);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  std::vector<std::string> lines;
  std::istringstream out(result.stdout_bytes);
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(CompletionTable, CompletesTheCommandsOfTheTable) {
  const std::vector<std::string> commands = program_commands();
  ASSERT_FALSE(commands.empty());
  std::vector<std::string> completed;
  for (std::string& word : offered({"ozk-sync", ""})) {
    if (!word.starts_with('-')) {
      completed.push_back(std::move(word));
    }
  }
  EXPECT_EQ(completed, commands);
}

TEST(CompletionTable, CompletesTheOptionsOfEachCommand) {
  for (const std::string& command : program_commands()) {
    // The branch first where the command takes one: until it is given, branches are offered.
    const bool takes_branch = section(help_of({command, "--help"}), "Positionals:").size() > 0;
    std::vector<std::string> words = {"ozk-sync", command};
    if (takes_branch) {
      words.emplace_back("main");
    }
    words.emplace_back("-");
    const std::vector<std::string> completed = offered(words);
    EXPECT_EQ(std::set<std::string>(completed.begin(), completed.end()), help_options(command))
        << command;
  }
}

}  // namespace
}  // namespace ozk::test
