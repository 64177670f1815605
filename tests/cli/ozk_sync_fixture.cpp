/*
 * Matches and reshapes text for the command-line tests. The three assertion helpers wrap a plain
 * comparison and, on failure, report both strings escaped, so control characters in them stay
 * visible. Program output passes through lf_lines first, so that patterns and expected strings can
 * use bare line feeds on Windows too. Nothing here keeps state between calls.
 */
#include "ozk_sync_fixture.hpp"

#include <string>
#include <string_view>

#include "common/timestamp.hpp"

namespace ozk::test {

namespace fs = std::filesystem;

// NOLINTNEXTLINE(misc-no-recursion): as deep as the test's own pattern is long
bool glob_match(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) {
    return text.empty();
  }
  if (pattern.front() == '*') {
    // The shortest run is tried first: for "abc" against "a*c" the star meets "bc", fails with
    // skip 0 and succeeds with skip 1.
    for (std::size_t skip = 0;; ++skip) {
      if (glob_match(text.substr(skip), pattern.substr(1))) {
        return true;
      }
      // Checked after the attempt, so a star can match nothing at the end of the text or just
      // before a line feed.
      if (skip == text.size() || text[skip] == '\n') {
        return false;
      }
    }
  }
  return !text.empty() && text.front() == pattern.front() &&
         glob_match(text.substr(1), pattern.substr(1));
}

testing::AssertionResult matches(const std::string& text, const std::string& pattern) {
  if (glob_match(text, pattern)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << quote_escaped(text) << " does not match " << quote_escaped(pattern);
}

testing::AssertionResult starts_with(const std::string& text, const std::string& prefix) {
  if (text.starts_with(prefix)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << quote_escaped(text) << " does not start with " << quote_escaped(prefix);
}

testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << quote_escaped(text) << " does not contain " << quote_escaped(part);
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  overwrite_file(path, text);
}

std::string lf_lines(std::string text) {
#ifdef _WIN32
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
#endif
  return text;
}

std::string timestamp_from_now(std::chrono::seconds offset) {
  return format_timestamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset);
}

std::size_t raw_control_bytes(std::string_view output) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < output.size(); ++at) {
    const auto byte = static_cast<unsigned char>(output[at]);
    // Only the lead byte is counted, so C2 9B adds 1, while C3 A9, a printable letter, adds 0.
    const bool c1 = byte == 0xC2 && at + 1 < output.size() &&
                    static_cast<unsigned char>(output[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(output[at + 1]) <= 0x9F;
    count += ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) ? 1 : 0;
  }
  return count;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // A final line feed adds no empty line: "a\nb\n" gives "a" and "b".
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

}  // namespace ozk::test
