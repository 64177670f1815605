// Runs a fuzz target once on every file named on the command line, or found in a
// directory named there, in a build without libFuzzer. A failed check aborts, as under
// libFuzzer; the exit status is 0 when every input passed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/store/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target, as under libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> inputs_named_by(std::span<char*> args) {
  std::vector<std::filesystem::path> files;
  for (const char* arg : args) {
    const std::filesystem::path path = std::filesystem::absolute(arg);
    if (!std::filesystem::is_directory(path)) {
      files.push_back(path);
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file())
        files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);
  return files;
}

bool replay(const std::filesystem::path& file) {
  const std::optional<std::string> content = ozk::detail::read_whole_file(file);
  if (!content) {
    std::cerr << "cannot read " << file << '\n';
    return false;
  }
  const std::vector<std::uint8_t> bytes(content->begin(), content->end());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Found before the target's initialisation, which may change the current directory.
  const auto files = inputs_named_by(std::span(argv, static_cast<std::size_t>(argc)).subspan(1));
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  if (files.empty()) {
    std::cerr << "no inputs\n";
    return 1;
  }
  const auto failed = std::ranges::count_if(files, [](const auto& f) { return !replay(f); });
  std::cout << files.size() << " inputs replayed\n";
  return failed == 0 ? 0 : 1;
}
