#pragma once

// The conflict blocks that `git merge-file --diff3` writes, settled where no line of either
// side has to give way.

#include <string>
#include <string_view>

namespace ozk::detail {

// The size of the markers that the merge asks git for: long enough that no line of
// people's notes (a Markdown rule of "=======", say) is taken for one.
inline constexpr int kWideMarkerSize = 32;

// The size of the markers that the settled text keeps: git's usual size, which editors and
// people recognise.
inline constexpr int kUsualMarkerSize = 7;

// What an empty base part means: both sides added lines at the same place of a file they
// share, or both created the file.
enum class BaseOrigin { SharedFile, CreatedOnBothSides };

struct SettledText {
  std::string text;
  bool conflicts_remain = false;
};

// `merged` with markers of kWideMarkerSize, settled block by block:
//  - a block of an earlier settling that a side (or the base) still holds, with git's usual
//    markers, is taken apart first: its two versions stay, one after the other, its markers
//    and its base go, so that markers never nest;
//  - the lines that open or close both sides alike leave the block and appear once, as a
//    zealous merge keeps them;
//  - what remains of a block whose base part is empty is both sides' lines, this side's
//    first, where both sides added lines at the same place of a file they share; of a file
//    that both sides created, only where one side has nothing left: two different versions
//    of a new note are a conflict;
//  - any other block stays, with git's usual seven-character markers.
SettledText settle_additions(std::string_view merged, BaseOrigin origin = BaseOrigin::SharedFile);

}  // namespace ozk::detail
