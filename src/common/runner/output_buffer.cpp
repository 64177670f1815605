#include "common/runner/output_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace ozk::detail {
namespace {

// Small outputs (most git commands) take one small chunk; large ones grow geometrically
// up to a cap, so that the unused tail of the last chunk stays small next to the total.
constexpr std::size_t kFirstChunk = std::size_t{16} * 1024;
constexpr std::size_t kLargestChunk = std::size_t{32} * 1024 * 1024;
constexpr std::size_t kLargePagesFrom = std::size_t{4} * 1024 * 1024;

std::size_t next_chunk_size(std::size_t total) {
  return std::clamp(total, kFirstChunk, kLargestChunk);
}

}  // namespace

std::span<char> OutputBuffer::writable() {
  if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
    const std::size_t capacity = next_chunk_size(size_);
    // Not value-initialised: pages that are never written are never touched.
    // NOLINTNEXTLINE(*-avoid-c-arrays): a buffer of bytes, see Chunk
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    if (capacity >= kLargePagesFrom) {
      prefer_large_pages(chunks_.back().bytes.get(), capacity);
    }
  }
  const Chunk& last = chunks_.back();
  return {last.bytes.get() + last.used, last.capacity - last.used};
}

void OutputBuffer::commit(std::size_t count) {
  Chunk& last = chunks_.back();
  ascii_ = ascii_ && is_ascii(std::string_view(last.bytes.get() + last.used, count));
  last.used += count;
  size_ += count;
}

std::string OutputBuffer::take() {
  std::string text;
  text.resize_and_overwrite(size_, [this](char* out, std::size_t size) {
    if (size >= kLargePagesFrom) {
      prefer_large_pages(out, size);
    }
    const std::span<char> room(out, size);
    std::size_t offset = 0;
    for (Chunk& chunk : chunks_) {
      std::memcpy(room.subspan(offset).data(), chunk.bytes.get(), chunk.used);
      offset += chunk.used;
      chunk.bytes.reset();
    }
    return offset;
  });
  chunks_.clear();
  size_ = 0;
  ascii_ = true;
  return text;
}

std::string OutputBuffer::take_text() {
  const bool ascii = ascii_;
  std::string text = take();
  if (!ascii) {
    decode_utf8_lossy_in_place(text);
  }
  return text;
}

}  // namespace ozk::detail
