// Big byte buffers kept from one writer to the next. A chunk buffer's pages
// are faulted in by the first chunk that fills it; handing the buffer to the
// next writer instead of back to the allocator spares the next recording
// faulting in (and the kernel zeroing) its megabytes again. The pool keeps at
// most a fixed number of bytes and frees what would go beyond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo_mcap::detail {

// Uninitialised bytes and their count.
struct ByteBlock {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;

  static ByteBlock allocate(std::size_t capacity) {
    return {std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), capacity};
  }
};

class BlockPool {
 public:
  explicit BlockPool(std::size_t kept_bytes) noexcept : kept_bytes_(kept_bytes) {}

  // The smallest kept block of at least `capacity` bytes, else a new one of
  // exactly that many.
  ByteBlock take(std::size_t capacity);
  // Keeps `block` for a later take() if it fits under the bound, else frees
  // it.
  void give(ByteBlock block);

  std::size_t kept() const;

  // The writers' pool: room for one writer's chunk slots at the recording
  // chunk size (four of 4 MiB records and four compressed) and some.
  static BlockPool& chunks();

 private:
  const std::size_t kept_bytes_;
  mutable std::mutex mutex_;
  std::vector<ByteBlock> blocks_;
  std::size_t held_ = 0;
};

}  // namespace kivo_mcap::detail
