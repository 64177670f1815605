// The settling of merge-file's conflict blocks: additions on both sides kept, everything
// else left between git's usual markers.

#include "common/engine/conflict_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ozk::detail {
namespace {

std::string wide(char c) {
  return std::string(kWideMarkerSize, c);
}

// A block as `git merge-file --diff3 --marker-size=32 -L ours -L base -L origin` writes it.
std::string block(std::string_view ours, std::string_view base, std::string_view theirs,
                  std::string_view eol = "\n") {
  return wide('<') + " ours" + std::string(eol) + std::string(ours) + wide('|') + " base" +
         std::string(eol) + std::string(base) + wide('=') + std::string(eol) + std::string(theirs) +
         wide('>') + " origin" + std::string(eol);
}

struct Case {
  std::string_view name;
  std::string merged;
  std::string settled;
  bool conflicts_remain;
};

TEST(SettleAdditions, KeepsBothSidesAdditionsAndMarksTheRest) {
  const Case cases[] = {
      {"no block", "a\nb\n", "a\nb\n", false},
      {"both appended", "a\n" + block("here\n", "", "there\n"), "a\nhere\nthere\n", false},
      {"both changed", "a\n" + block("HERE\n", "b\n", "THERE\n") + "c\n",
       "a\n<<<<<<< ours\nHERE\n||||||| base\nb\n=======\nTHERE\n>>>>>>> origin\nc\n", true},
      {"one of each", block("x\n", "", "y\n") + "mid\n" + block("1\n", "0\n", "2\n"),
       "x\ny\nmid\n<<<<<<< ours\n1\n||||||| base\n0\n=======\n2\n>>>>>>> origin\n", true},
      {"this side added nothing", block("", "", "there\n"), "there\n", false},
      {"CR LF lines", block("h\r\n", "", "t\r\n", "\r\n"), "h\r\nt\r\n", false},
      {"CR LF markers kept", block("h\r\n", "b\r\n", "t\r\n", "\r\n"),
       "<<<<<<< ours\r\nh\r\n||||||| base\r\nb\r\n=======\r\nt\r\n>>>>>>> origin\r\n", true},
      // Lines of people's notes that look like git's usual markers are text.
      {"short markers are text", "Title\n=======\n<<<<<<< x\n" + block("a\n", "", "=======\n"),
       "Title\n=======\n<<<<<<< x\na\n=======\n", false},
      {"unfinished block stays", wide('<') + " ours\nhalf\n", "<<<<<<< ours\nhalf\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SettledText settled = settle_additions(c.merged);
    EXPECT_EQ(settled.text, c.settled);
    EXPECT_EQ(settled.conflicts_remain, c.conflicts_remain);
  }
}

}  // namespace
}  // namespace ozk::detail
