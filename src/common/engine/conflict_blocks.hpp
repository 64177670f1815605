#pragma once

// The conflict blocks that `git merge-file --diff3` writes, settled where no line of either
// side has to give way.

#include <string>
#include <string_view>

namespace ozk::detail {

// The size of the markers that the merge asks git for: long enough that no line of
// people's notes (a Markdown rule of "=======", say) is taken for one.
inline constexpr int kWideMarkerSize = 32;

struct SettledText {
  std::string text;
  bool conflicts_remain = false;
};

// `merged` with markers of kWideMarkerSize. A block whose base part is empty (both sides
// added lines at the same place) becomes this side's lines followed by the other side's; any
// other block stays, with git's usual seven-character markers, so that people and tools
// recognise it.
SettledText settle_additions(std::string_view merged);

}  // namespace ozk::detail
