// Per-connection settings of a native link and the reasons a link ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/link_end.hpp"
#include "kivo_core/result.hpp"

namespace kivo_client::device {

// A plain copyable record; a default-constructed one holds the defaults.
struct ConnectOptions {
  // Period of the automatic time synchronisation; absent disables it.
  std::optional<std::chrono::nanoseconds> auto_time_sync_interval = std::chrono::seconds(30);
  // Whole time budget of one request, retries included (milliseconds).
  std::uint64_t request_timeout = 3500;
  std::uint32_t max_retries = 3;
  // Heartbeat period proposed to the device in HELLO (milliseconds).
  std::uint16_t heartbeat_interval_ms = 1000;
  // Consecutive heartbeat failures after which the session is given up.
  std::uint8_t session_timeout_count = 3;

  // The only validating setter: zero and anything under 100 ms are refused
  // with InvalidConfig; over an hour is accepted with a warning.
  kivo::Result<ConnectOptions, ClientError> with_auto_time_sync_interval(
      std::optional<std::chrono::nanoseconds> interval) const;

  // Time-out of one attempt: request_timeout / (max_retries + 1).
  std::uint64_t per_attempt_timeout_ms() const noexcept { return request_timeout / (std::uint64_t{max_retries} + 1); }

  bool operator==(const ConnectOptions&) const = default;
};

// The reasons a link ends (defined with the link's end record).
using kivo_client::DisconnectReason;

}  // namespace kivo_client::device
