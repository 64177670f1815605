#include "common/engine/conflict_blocks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ozk::detail {
namespace {

constexpr std::size_t kWide = kWideMarkerSize;
constexpr std::size_t kUsual = kUsualMarkerSize;

// The parts of a block, in the order git writes them.
enum class Part { Outside, Ours, Base, Theirs };

// Which marker opens `line` (its end of line included), if any: a run of exactly `width`
// marker characters, then the end of the line or, for all but "=", a blank and a label.
std::optional<char> marker_of(std::string_view line, std::size_t width) {
  if (line.size() < width)
    return std::nullopt;
  const char c = line[0];
  if (c != '<' && c != '|' && c != '=' && c != '>')
    return std::nullopt;
  if (line.substr(0, width).find_first_not_of(c) != std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = line.substr(width);
  const bool ends = rest.empty() || rest == "\n" || rest == "\r\n";
  if (ends || (c != '=' && rest[0] == ' '))
    return c;
  return std::nullopt;
}

// Each line with its end of line; the last one may have none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

std::string joined(std::span<const std::string_view> lines) {
  std::string text;
  for (const std::string_view line : lines)
    text += line;
  return text;
}

// `text` with each block of an earlier settling (git's usual markers, a base part
// included, as the settling writes them) replaced by its two versions, this side's first.
// The base is what both versions replaced back then; git's history keeps it. Anything
// that is not such a block, an unfinished one included, stays as it is.
std::string without_earlier_blocks(std::string_view text) {
  std::string out;
  std::string read;  // the block being read, as it stands
  std::string kept;  // its versions
  Part part = Part::Outside;
  for (const std::string_view line : lines_of(text)) {
    const std::optional<char> marker = marker_of(line, kUsual);
    if (marker == '<') {
      out += read;
      read = line;
      kept.clear();
      part = Part::Ours;
      continue;
    }
    if (part == Part::Outside) {
      out += line;
      continue;
    }
    read += line;
    if (part == Part::Ours && marker == '|') {
      part = Part::Base;
    } else if (part == Part::Base && marker == '=') {
      part = Part::Theirs;
    } else if (part == Part::Theirs && marker == '>') {
      out += kept;
      read.clear();
      part = Part::Outside;
    } else if (part != Part::Base) {
      kept += line;
    }
  }
  return out + read;
}

struct Block {
  std::array<std::string, 4> marker_lines;  // <, |, =, >
  std::string ours;
  std::string base;
  std::string theirs;
};

std::string usual_marker(std::string_view line) {
  return std::string(kUsual, line[0]) + std::string(line.substr(kWide));
}

// What a block holds once the lines that open or close both sides alike are taken out.
struct Trimmed {
  std::string leading;
  std::string ours;
  std::string theirs;
  std::string trailing;
};

Trimmed trim_common_lines(std::string_view ours, std::string_view theirs) {
  const std::vector<std::string_view> a = lines_of(ours);
  const std::vector<std::string_view> b = lines_of(theirs);
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t lead = 0;
  while (lead < shorter && a[lead] == b[lead])
    ++lead;
  std::size_t trail = 0;
  while (trail < shorter - lead && a[a.size() - 1 - trail] == b[b.size() - 1 - trail])
    ++trail;
  const std::span<const std::string_view> all_a(a);
  const std::span<const std::string_view> all_b(b);
  return Trimmed{
      .leading = joined(all_a.first(lead)),
      .ours = joined(all_a.subspan(lead, a.size() - lead - trail)),
      .theirs = joined(all_b.subspan(lead, b.size() - lead - trail)),
      .trailing = joined(all_a.last(trail)),
  };
}

bool stays_a_conflict(const Trimmed& trimmed, std::string_view base, BaseOrigin origin) {
  if (trimmed.ours.empty() && trimmed.theirs.empty())
    return false;
  if (!base.empty())
    return true;
  return origin == BaseOrigin::CreatedOnBothSides && !trimmed.ours.empty() &&
         !trimmed.theirs.empty();
}

void append_block(const Block& block, BaseOrigin origin, SettledText& settled) {
  const std::string base = without_earlier_blocks(block.base);
  const Trimmed trimmed =
      trim_common_lines(without_earlier_blocks(block.ours), without_earlier_blocks(block.theirs));
  settled.text += trimmed.leading;
  if (stays_a_conflict(trimmed, base, origin)) {
    settled.conflicts_remain = true;
    settled.text += block.marker_lines[0] + trimmed.ours + block.marker_lines[1] + base +
                    block.marker_lines[2] + trimmed.theirs + block.marker_lines[3];
  } else {
    // git ends every part with a newline, also where a side's last line had none.
    settled.text += trimmed.ours + trimmed.theirs;
  }
  settled.text += trimmed.trailing;
}

// Takes one line into the block being read, or ends it.
Part take_line(std::string_view line, Part part, Block& block, BaseOrigin origin,
               SettledText& settled) {
  const std::optional<char> marker = marker_of(line, kWide);
  if (part == Part::Outside) {
    if (marker != '<') {
      settled.text += line;
      return part;
    }
    block = Block{};
    block.marker_lines[0] = usual_marker(line);
    return Part::Ours;
  }
  if (part == Part::Ours && marker == '|') {
    block.marker_lines[1] = usual_marker(line);
    return Part::Base;
  }
  if ((part == Part::Ours || part == Part::Base) && marker == '=') {
    block.marker_lines[2] = usual_marker(line);
    return Part::Theirs;
  }
  if (part == Part::Theirs && marker == '>') {
    block.marker_lines[3] = usual_marker(line);
    append_block(block, origin, settled);
    return Part::Outside;
  }
  if (part == Part::Ours)
    block.ours += line;
  else if (part == Part::Base)
    block.base += line;
  else
    block.theirs += line;
  return part;
}

}  // namespace

SettledText settle_additions(std::string_view merged, BaseOrigin origin) {
  SettledText settled;
  settled.text.reserve(merged.size());
  Part part = Part::Outside;
  Block block;
  for (const std::string_view line : lines_of(merged))
    part = take_line(line, part, block, origin, settled);
  if (part != Part::Outside) {
    // An unfinished block (never written by git) stays as it was read, markers and all.
    settled.conflicts_remain = true;
    settled.text += block.marker_lines[0] + block.ours + block.marker_lines[1] + block.base +
                    block.marker_lines[2] + block.theirs;
  }
  return settled;
}

}  // namespace ozk::detail
