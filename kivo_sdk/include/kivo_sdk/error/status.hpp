// The status codes of the C interface: 0 for success, a negative number per
// kind of failure.
#pragma once

#include <cstdint>

namespace kivo_sdk {

enum class SdkStatus : std::int32_t {
  Ok = 0,
  ErrInvalidArg = -1,
  ErrNotInitialized = -2,
  ErrNotFound = -3,
  ErrTimeout = -4,
  ErrProtocol = -5,
  ErrDisconnected = -6,
  ErrBufferTooSmall = -7,
  ErrUnsupported = -8,
  ErrCancelled = -9,
  ErrInvalidData = -10,
  ErrAlgorithm = -11,
  ErrNodeOffline = -12,
  ErrIo = -13,
  ErrInternal = -99,
};

}  // namespace kivo_sdk
