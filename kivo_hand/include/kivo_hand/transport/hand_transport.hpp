// HandTransport: the byte transport the hand link (and the tactile glove
// link) are written against. Every operation may run on several threads at
// once; reads are serialised by the transport itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"
#include "kivo_hand/frame/frame_sink.hpp"

namespace kivo_hand {

class HandTransport : public FrameSink {
 public:
  ~HandTransport() override;

  // Bytes placed in `buffer` (0 is allowed), or Timeout when nothing arrived
  // in time.
  virtual kivo::Result<std::size_t, HandTransportError> read(std::span<std::uint8_t> buffer,
                                                             std::chrono::milliseconds timeout) = 0;
};

}  // namespace kivo_hand
