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

// A block of an earlier settling, as the settled text keeps it.
std::string usual_block(std::string_view ours, std::string_view base, std::string_view theirs) {
  return "<<<<<<< a 1\n" + std::string(ours) + "||||||| base\n" + std::string(base) + "=======\n" +
         std::string(theirs) + ">>>>>>> b 1\n";
}

struct Case {
  std::string_view name;
  std::string merged;
  std::string settled;
  bool conflicts_remain;
  BaseOrigin origin = BaseOrigin::SharedFile;
};

void expect_settled(const Case& c) {
  SCOPED_TRACE(c.name);
  const SettledText settled = settle_additions(c.merged, c.origin);
  EXPECT_EQ(settled.text, c.settled);
  EXPECT_EQ(settled.conflicts_remain, c.conflicts_remain);
}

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
  for (const Case& c : cases)
    expect_settled(c);
}

// Lines that both sides have alike at a block's start or end appear once, outside it.
TEST(SettleAdditions, LinesBothSidesHaveAlikeAppearOnce) {
  const Case cases[] = {
      {"the same line added, one more there",
       "- milk\n" + block("- eggs\n", "", "- eggs\n- butter\n"), "- milk\n- eggs\n- butter\n",
       false},
      {"the same lines added on both sides", block("x\ny\n", "", "x\ny\n"), "x\ny\n", false},
      {"alike around a change", block("a\nHERE\nz\n", "b\n", "a\nTHERE\nz\n"),
       "a\n<<<<<<< ours\nHERE\n||||||| base\nb\n=======\nTHERE\n>>>>>>> origin\nz\n", true},
      {"the same change, one more line there", block("B\n", "b\n", "B\nc\n"),
       "B\n<<<<<<< ours\n||||||| base\nb\n=======\nc\n>>>>>>> origin\n", true},
      {"different additions after a shared one", block("s\nh\n", "", "s\nt\n"), "s\nh\nt\n", false},
      {"CR LF lines alike", block("s\r\nh\r\n", "", "s\r\n", "\r\n"), "s\r\nh\r\n", false},
  };
  for (const Case& c : cases)
    expect_settled(c);
}

// A note that both sides created: two different versions are a conflict, not a
// concatenation; what one side has beyond the other's is kept.
TEST(SettleAdditions, ANoteCreatedOnBothSidesIsAConflictWhereTheyDiffer) {
  constexpr BaseOrigin kCreated = BaseOrigin::CreatedOnBothSides;
  const Case cases[] = {
      {"different texts", block("mine\n", "", "theirs\n"),
       "<<<<<<< ours\nmine\n||||||| base\n=======\ntheirs\n>>>>>>> origin\n", true, kCreated},
      {"a shared title", block("# Day\nmine\n", "", "# Day\ntheirs\n"),
       "# Day\n<<<<<<< ours\nmine\n||||||| base\n=======\ntheirs\n>>>>>>> origin\n", true,
       kCreated},
      {"one extends the other", block("# Day\n", "", "# Day\nmore\n"), "# Day\nmore\n", false,
       kCreated},
  };
  for (const Case& c : cases)
    expect_settled(c);
}

// A side or the base that still holds a block of an earlier settling: the new block holds
// its versions without its markers, so that markers never nest.
TEST(SettleAdditions, AConflictInsideAnEarlierBlockDoesNotNestMarkers) {
  const std::string earlier = usual_block("x-a\n", "x\n", "x-b\n");
  const Case cases[] = {
      {"one side resolved, the other edited",
       block("x-a\n", earlier, usual_block("x-a\n", "x\n", "x-b2\n")),
       "x-a\n<<<<<<< ours\n||||||| base\nx-a\nx-b\n=======\nx-b2\n>>>>>>> origin\n", true},
      {"both edited inside it",
       block(usual_block("A\n", "x\n", "x-b\n"), earlier, usual_block("x-a\n", "x\n", "B\n")),
       "<<<<<<< ours\nA\nx-b\n||||||| base\nx-a\nx-b\n=======\nx-a\nB\n>>>>>>> origin\n", true},
      // Text that only looks like part of a block stays as it is.
      {"an unfinished earlier block stays", block("<<<<<<< a 1\nh\n", "", "t\n"),
       "<<<<<<< a 1\nh\nt\n", false},
      {"a Markdown rule stays", block("Title\n=======\n", "b\n", "T\n"),
       "<<<<<<< ours\nTitle\n=======\n||||||| base\nb\n=======\nT\n>>>>>>> origin\n", true},
  };
  for (const Case& c : cases)
    expect_settled(c);
}

}  // namespace
}  // namespace ozk::detail
