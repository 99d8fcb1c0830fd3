#include "byte_block.hpp"

#include <algorithm>
#include <utility>

namespace kivo_mcap::detail {

ByteBlock BlockPool::take(std::size_t capacity) {
  {
    std::lock_guard lock(mutex_);
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->capacity >= capacity && (best == blocks_.end() || it->capacity < best->capacity)) best = it;
    }
    if (best != blocks_.end()) {
      ByteBlock b = std::move(*best);
      blocks_.erase(best);
      held_ -= b.capacity;
      return b;
    }
  }
  return ByteBlock::allocate(capacity);
}

void BlockPool::give(ByteBlock block) {
  if (!block.data) return;
  std::vector<ByteBlock> dropped;  // freed once the lock is let go
  std::lock_guard lock(mutex_);
  // A bigger block is worth more than smaller ones kept before it: those go
  // first, the smallest first, when it would not fit.
  while (held_ + block.capacity > kept_bytes_ && !blocks_.empty()) {
    auto smallest = std::min_element(blocks_.begin(), blocks_.end(),
                                     [](const ByteBlock& a, const ByteBlock& b) { return a.capacity < b.capacity; });
    if (smallest->capacity >= block.capacity) break;
    held_ -= smallest->capacity;
    dropped.push_back(std::move(*smallest));
    blocks_.erase(smallest);
  }
  if (held_ + block.capacity > kept_bytes_) return;  // freed on the way out
  held_ += block.capacity;
  blocks_.push_back(std::move(block));
}

std::size_t BlockPool::kept() const {
  std::lock_guard lock(mutex_);
  return held_;
}

BlockPool& BlockPool::chunks() {
  // Never destroyed: a writer that outlives static destruction still gives
  // its buffers back.
  static BlockPool* const pool = new BlockPool(40u << 20);
  return *pool;
}

}  // namespace kivo_mcap::detail
