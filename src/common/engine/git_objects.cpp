/*
 * Reads any number of git objects with a single git process, and stores new content as a blob with
 * another. read_objects sends the names one per line, and parse_batch matches the answers to them
 * by order alone. A git command that fails becomes a PullFailure of its step, while a name without
 * an object is only a nullopt in its place.
 */
#include "common/engine/git_objects.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace ozk::detail {
namespace {

// For each name asked, "<id> <type> <size>\n<content>\n", or "<name> missing\n".
std::vector<std::optional<std::string>> parse_batch(std::string_view output, std::size_t asked) {
  std::vector<std::optional<std::string>> contents;
  // Stopping at `asked` leaves the answer to the extra last name unread.
  while (contents.size() < asked && !output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view header = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (header.ends_with(" missing") || header.ends_with(" ambiguous")) {
      contents.emplace_back(std::nullopt);
      continue;
    }
    const std::size_t size_at = header.rfind(' ');
    const std::size_t size = std::stoul(std::string(header.substr(size_at + 1)));
    // The content is cut by its size, as it may hold line feeds itself: for size 3, "a\nb\n" gives
    // "a\nb", and the next line skips 4 bytes with the closing line feed.
    contents.emplace_back(std::string(output.substr(0, size)));
    output = output.substr(std::min(output.size(), size + 1));
  }
  // If the output ends early, the remaining names get nullopt, so the result has one entry per
  // name.
  contents.resize(asked);
  return contents;
}

}  // namespace

std::expected<std::vector<std::optional<std::string>>, PullFailure> read_objects(
    SyncSession& s, PullStep step, const std::vector<std::string>& names) {
  if (names.empty())
    return std::vector<std::optional<std::string>>{};
  // git's output comes trimmed: a name that names nothing goes last, so that no content's
  // trailing blank lines are cut.
  constexpr std::string_view kNothing = "0000000000000000000000000000000000000000";
  // A name must hold no line feed: git would answer it as two, shifting every later result.
  std::string asked;
  for (const std::string& name : names)
    asked += name + "\n";
  asked += std::string(kNothing) + "\n";
  GitResult batch = s.git.run(step, {"cat-file", "--batch"}, asked, s.options.limits.step);
  if (!batch)
    return fail(step, std::move(batch.error()));
  return parse_batch(*batch, names.size());
}

std::expected<std::string, PullFailure> write_blob(SyncSession& s, std::string_view content) {
  // --no-filters stores the bytes exactly as given, without line-end conversion or other filters
  // from the attributes.
  GitResult written = s.git.run(PullStep::Merge, {"hash-object", "-w", "--no-filters", "--stdin"},
                                content, s.options.limits.step);
  if (!written)
    return fail(PullStep::Merge, std::move(written.error()));
  if (!is_object_id(*written))
    return fail(PullStep::Merge, local_error("git hash-object gave no object id"));
  return *std::move(written);
}

}  // namespace ozk::detail
