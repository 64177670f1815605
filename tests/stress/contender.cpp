// One contender for the locks of the sync engine, started many times at once by the
// contention tests:
//
//   ozk_contender hold LOCK_FILE        takes the file lock, writes "held\n" to standard
//                                       output, holds it until standard input ends
//   ozk_contender pull REPO BRANCH MS   waits MS milliseconds, then pull_branch
//   ozk_contender sync REPO BRANCH MS   waits MS milliseconds, then sync_branch
//   ozk_contender count-aborts N        count_rebase_abort, N times
//   ozk_contender record-failures N     record_pull_outcome of a failed rebase, N times
//   ozk_contender bump-member N         N times, under the settings lock: adds one to the
//                                       top-level member "bumps" of settings.json, as another
//                                       part of the tool writes its own members
//   ozk_contender fake-git OP...        run_git of the scripted fake git with these
//                                       operations (PATH must lead to it)
//   ozk_contender fake-git-on-thread OP...  the same from a thread of its own, which the
//                                       main thread joins
//
// The settings are those of OZK_HOME. Exit status 0 when every step succeeded; else 1 with
// the failure on standard error, 2 for a usage error.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/git.hpp"
#include "common/settings.hpp"
#include "common/store/file.hpp"
#include "common/store/file_lock.hpp"
#include "common/sync.hpp"
#include "common/sync_branch.hpp"
#include "common/text.hpp"

namespace {

using Json = nlohmann::ordered_json;

int hold(const std::string& file) {
  const auto lock = ozk::detail::FileLock::acquire(file, std::chrono::seconds{60});
  if (!lock) {
    std::cerr << "cannot take " << file << "\n";
    return 1;
  }
  std::cout << "held\n" << std::flush;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

int pull(const std::string& repo, const std::string& branch, int delay_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const auto pulled = ozk::pull_branch(branch, ozk::text_to_path(repo));
  if (!pulled) {
    std::cerr << "pull failed: " << pulled.error() << "\n";
    return 1;
  }
  return 0;
}

int sync(const std::string& repo, const std::string& branch, int delay_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const auto synced = ozk::sync_branch(branch, ozk::text_to_path(repo)).result();
  if (!synced) {
    std::cerr << "sync failed: " << synced.error() << "\n";
    return 1;
  }
  return 0;
}

int record_failures(int count) {
  const ozk::GitResult failed =
      std::unexpected(ozk::GitError(ozk::Nonzero{"error: could not apply 1a2b3c4\n"}));
  for (int i = 0; i < count; ++i)
    ozk::record_pull_outcome(failed, "main");
  return 0;
}

std::expected<void, std::string> bump_member() {
  const auto lock = ozk::SettingsLock::acquire();
  if (!lock)
    return std::unexpected("no settings lock: " + ozk::display_text(lock.error()));
  const std::filesystem::path& file = lock->settings_file();
  Json root = Json::object();
  if (const auto text = ozk::detail::read_whole_file(file))
    root = Json::parse(*text);
  root["bumps"] = root.value("bumps", 0) + 1;
  if (auto saved = ozk::detail::replace_file_atomically(file, root.dump(2)); !saved)
    return std::unexpected("cannot write: " + ozk::display_text(saved.error()));
  return {};
}

int bump_members(int count) {
  for (int i = 0; i < count; ++i) {
    if (auto bumped = bump_member(); !bumped) {
      std::cerr << bumped.error() << "\n";
      return 1;
    }
  }
  return 0;
}

// The scripted fake git (see tests/fake_git) with these operations, under a generous limit.
int fake_git(const std::vector<std::string>& ops) {
  std::vector<std::string> args{"ozk-fake"};
  args.insert(args.end(), ops.begin(), ops.end());
  const ozk::GitResult ran = ozk::run_git(args, std::nullopt, std::chrono::minutes{2});
  if (!ran) {
    std::cerr << "git failed: " << ran.error() << "\n";
    return 1;
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "hold")
    return hold(args[1]);
  if (args.size() == 4 && args[0] == "pull")
    return pull(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 4 && args[0] == "sync")
    return sync(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 2 && args[0] == "count-aborts") {
    for (int i = 0; i < std::stoi(args[1]); ++i)
      ozk::count_rebase_abort();
    return 0;
  }
  if (args.size() == 2 && args[0] == "record-failures")
    return record_failures(std::stoi(args[1]));
  if (args.size() == 2 && args[0] == "bump-member")
    return bump_members(std::stoi(args[1]));
  if (args.size() >= 2 && args[0] == "fake-git")
    return fake_git({args.begin() + 1, args.end()});
  if (args.size() >= 2 && args[0] == "fake-git-on-thread") {
    int status = 1;
    std::thread([&] { status = fake_git({args.begin() + 1, args.end()}); }).join();
    return status;
  }
  std::cerr << "usage: ozk_contender hold FILE | pull REPO BRANCH MS | sync REPO BRANCH MS |"
               " count-aborts N |"
               " record-failures N | bump-member N | fake-git OP... | fake-git-on-thread OP...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::span<char*> words(argv, static_cast<std::size_t>(argc));
    return run(std::vector<std::string>(words.begin() + 1, words.end()));
  } catch (const std::exception& error) {
    std::cerr << "ozk_contender: " << error.what() << "\n";
    return 2;
  }
}
