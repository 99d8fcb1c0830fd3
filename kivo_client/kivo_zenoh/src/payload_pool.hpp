// PayloadPool: the buffers of received payloads, used again. A payload larger
// than the allocator's per-thread caches take would otherwise cost an
// allocation under the allocator's shared lock on the reading thread and a
// release under the same lock on the callback thread, for every sample; a
// buffer comes back here once the last holder of its payload lets it go.
#pragma once

#include <cstdint>
#include <span>

#include "kivo_zenoh/bytes.hpp"

namespace kivo::zenoh::detail {

class PayloadPool {
 public:
  static constexpr std::size_t kPooledAbove = 1024;  // smaller payloads are plain allocations
  static constexpr std::size_t kPooledUpTo = std::size_t{64} << 10;
  static constexpr std::size_t kKeepBytes = std::size_t{4} << 20;  // buffer capacity the pool holds at most

  // A payload holding a copy of `data`.
  static Bytes copy(std::span<const std::uint8_t> data);
  // Bytes the pool holds now.
  static std::size_t held();
};

}  // namespace kivo::zenoh::detail
