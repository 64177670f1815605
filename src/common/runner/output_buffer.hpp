#pragma once

// Collects a child's output stream without ever holding it twice: bytes are read straight
// into chunks that grow with the total, and take() gathers them into one string, freeing each
// chunk as soon as it has been copied. Peak memory stays near the output's size plus one
// chunk, where a doubling string would briefly need the old and the new buffer.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace ozk::detail {

class OutputBuffer {
 public:
  // Room for the next read: the rest of the last chunk, or a new chunk when it is full.
  std::span<char> writable();
  // Records that the first `count` bytes of the last writable() span were filled.
  void commit(std::size_t count);
  [[nodiscard]] std::size_t size() const { return size_; }
  // The bytes collected so far, as one string; leaves the buffer empty.
  std::string take();
  // The same decoded as UTF-8, each invalid part replaced by U+FFFD. Output that was all
  // ASCII, as the reads found while the bytes were fresh in the cache, is not looked at again.
  std::string take_text();

 private:
  struct Chunk {
    // Not a std::vector<char>, which would first fill every byte with zero.
    std::unique_ptr<char[]> bytes;  // NOLINT(*-avoid-c-arrays): see above
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
  bool ascii_ = true;
};

// Asks the system to back a large buffer, not yet written, with large pages where it can:
// page faults otherwise cost more than the copying of the bytes. Implemented with the
// platform's process code; a hint that may do nothing.
void prefer_large_pages(char* data, std::size_t size) noexcept;

}  // namespace ozk::detail
