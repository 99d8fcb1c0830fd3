// SendQueue: the frames waiting to be written to a link, in chunks of kChunk
// bytes (a frame larger than that gets a chunk of its own). A long queue grows
// without moving what it holds, goes out in one gather write, and the chunks
// written come back for the next frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace kivo::zenoh::detail {

class SendQueue {
 public:
  static constexpr std::size_t kChunk = std::size_t{64} << 10;
  // Written chunks kept for the next frames (4 MiB): a burst reuses them rather
  // than fresh memory, whose first touch costs a page fault per 4 KiB.
  static constexpr std::size_t kSpareChunks = 64;
  using Chunk = std::vector<std::uint8_t>;
  using Chunks = std::deque<Chunk>;

  std::size_t size() const noexcept { return size_; }  // bytes queued
  bool empty() const noexcept { return size_ == 0; }

  // Appends the message's frame. Requires wire::fits(m).
  void append(const wire::Message& m) {
    const std::size_t n = wire::frame_size(m);
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < n) chunks_.push_back(fresh(n));
    wire::append_frame(m, chunks_.back());
    size_ += n;
  }

  // The first queued bytes, for a write from the sending thread; consume() drops what it wrote.
  std::span<const std::uint8_t> front() const noexcept {
    return chunks_.empty() ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(chunks_.front());
  }
  void consume(std::size_t n) {
    Chunk& c = chunks_.front();
    n = std::min(n, c.size());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    size_ -= n;
    if (c.empty()) {
      spare(std::move(c));
      chunks_.pop_front();
    }
  }

  // Everything queued, in order, for one write; the queue is then empty.
  Chunks take() {
    size_ = 0;
    return std::exchange(chunks_, {});
  }
  // Chunks written: a few are kept for the next frames.
  void give_back(Chunks&& written) {
    for (auto& c : written) spare(std::move(c));
    written.clear();
  }
  // Drops everything queued.
  void clear() { give_back(take()); }

 private:
  Chunk fresh(std::size_t n) {
    if (n <= kChunk && !spare_.empty()) {
      Chunk c = std::move(spare_.back());
      spare_.pop_back();
      return c;
    }
    Chunk c;
    c.reserve(std::max(n, kChunk));
    return c;
  }
  void spare(Chunk&& c) {
    if (spare_.size() >= kSpareChunks || c.capacity() != kChunk) return;
    c.clear();
    spare_.push_back(std::move(c));
  }

  Chunks chunks_;
  std::vector<Chunk> spare_;
  std::size_t size_ = 0;
};

}  // namespace kivo::zenoh::detail
