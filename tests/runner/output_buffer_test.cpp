#include "common/runner/output_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ozk::detail {
namespace {

// Appends `bytes` as reads do: into whatever room the buffer offers, at most `read_size`
// bytes at a time.
void fill(OutputBuffer& buffer, std::string_view bytes, std::size_t read_size) {
  while (!bytes.empty()) {
    const std::span<char> room = buffer.writable();
    ASSERT_FALSE(room.empty());
    const std::size_t count = std::min({room.size(), read_size, bytes.size()});
    std::ranges::copy(bytes.substr(0, count), room.begin());
    buffer.commit(count);
    bytes.remove_prefix(count);
  }
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i % 23));
  return bytes;
}

TEST(OutputBuffer, GathersBytesAcrossChunksInOrder) {
  for (const std::size_t read_size :
       {std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 22}) {
    const std::string bytes = pattern((std::size_t{5} << 20) + 123);
    OutputBuffer buffer;
    fill(buffer, bytes, read_size);
    EXPECT_EQ(buffer.size(), bytes.size());
    EXPECT_EQ(buffer.take(), bytes) << read_size;
    EXPECT_EQ(buffer.size(), 0U);
    EXPECT_EQ(buffer.take(), "");
  }
}

TEST(OutputBuffer, TextReplacesInvalidPartsAlsoWhenTheyFollowLongAscii) {
  OutputBuffer buffer;
  EXPECT_EQ(buffer.take_text(), "");

  const std::string ascii = pattern(100000);
  fill(buffer, ascii + "\xC3", 4096);
  fill(buffer, "\xA9\xFF", 4096);  // a sequence split between two reads stays whole
  EXPECT_EQ(buffer.take_text(), ascii + "\xC3\xA9\xEF\xBF\xBD");

  fill(buffer, ascii, 4096);  // emptied by take: ASCII again
  EXPECT_EQ(buffer.take_text(), ascii);
}

}  // namespace
}  // namespace ozk::detail
