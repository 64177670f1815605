#include "common/engine/conflict_blocks.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ozk::detail {
namespace {

constexpr std::size_t kWide = kWideMarkerSize;
constexpr std::size_t kUsual = 7;

// The parts of a block, in the order git writes them.
enum class Part { Outside, Ours, Base, Theirs };

// Which marker opens `line` (its end of line included), if any: a run of exactly kWide
// marker characters, then the end of the line or, for all but "=", a blank and a label.
std::optional<char> marker_of(std::string_view line) {
  if (line.size() < kWide)
    return std::nullopt;
  const char c = line[0];
  if (c != '<' && c != '|' && c != '=' && c != '>')
    return std::nullopt;
  if (line.substr(0, kWide).find_first_not_of(c) != std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = line.substr(kWide);
  const bool ends = rest.empty() || rest == "\n" || rest == "\r\n";
  if (ends || (c != '=' && rest[0] == ' '))
    return c;
  return std::nullopt;
}

std::string usual_marker(std::string_view line) {
  return std::string(kUsual, line[0]) + std::string(line.substr(kWide));
}

struct Block {
  std::array<std::string, 4> marker_lines;  // <, |, =, >
  std::string ours;
  std::string base;
  std::string theirs;
};

void append_block(const Block& block, SettledText& settled) {
  if (block.base.empty()) {
    // git ends every part with a newline, also where a side's last line had none.
    settled.text += block.ours;
    settled.text += block.theirs;
    return;
  }
  settled.conflicts_remain = true;
  settled.text += block.marker_lines[0] + block.ours + block.marker_lines[1] + block.base +
                  block.marker_lines[2] + block.theirs + block.marker_lines[3];
}

// Takes one line into the block being read, or ends it.
Part take_line(std::string_view line, Part part, Block& block, SettledText& settled) {
  const std::optional<char> marker = marker_of(line);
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
    append_block(block, settled);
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

SettledText settle_additions(std::string_view merged) {
  SettledText settled;
  settled.text.reserve(merged.size());
  Part part = Part::Outside;
  Block block;
  while (!merged.empty()) {
    const std::size_t end = merged.find('\n');
    const std::size_t length = end == std::string_view::npos ? merged.size() : end + 1;
    part = take_line(merged.substr(0, length), part, block, settled);
    merged.remove_prefix(length);
  }
  if (part != Part::Outside) {
    // An unfinished block (never written by git) stays as it was read, markers and all.
    settled.conflicts_remain = true;
    settled.text += block.marker_lines[0] + block.ours + block.marker_lines[1] + block.base +
                    block.marker_lines[2] + block.theirs;
  }
  return settled;
}

}  // namespace ozk::detail
