// Where the link's SDO engine writes frames: the transport's write side.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"

namespace kivo_hand {

class FrameSink {
 public:
  virtual ~FrameSink();
  // Sends one whole frame; Timeout when it did not go out in time. May run on
  // several threads at once.
  virtual kivo::Result<kivo::Unit, HandTransportError> write(std::span<const std::uint8_t> bytes,
                                                             std::chrono::milliseconds timeout) = 0;
};

}  // namespace kivo_hand
