// What a connect names and how it connects: the target (serial number,
// address, first-generation hand on its own USB link, or hand side) and the
// SDK's connection options, with the device-client options derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kivo_client/device/options.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::manager {

// A first-generation hand on its own USB link, opened in this process.
struct NativeHandTarget {
  std::optional<std::string> serial_number;  // none: the first hand found
  bool pair_tactile = false;                 // look for a tactile glove of the same side
  bool operator==(const NativeHandTarget&) const = default;
};

// Variant order: serial number, address, native hand, hand side.
struct ConnectTarget {
  struct SerialNumber {
    std::string value;
  };
  struct Address {
    std::string value;
  };
  std::variant<SerialNumber, Address, NativeHandTarget, Handedness> v;

  static ConnectTarget serial_number(std::string sn) { return {SerialNumber{std::move(sn)}}; }
  static ConnectTarget address(std::string a) { return {Address{std::move(a)}}; }
  static ConnectTarget native_hand(NativeHandTarget t) { return {std::move(t)}; }
  static ConnectTarget handedness(Handedness h) { return {h}; }
};

// Zenoh role codes handed to the client.
namespace zenoh_role {
inline constexpr std::uint8_t kProbe = 0;
inline constexpr std::uint8_t kNoProbe = 1;
inline constexpr std::uint8_t kClientAttach = 2;
}  // namespace zenoh_role

struct ConnectOptions {
  std::optional<std::uint64_t> auto_time_sync_interval = 30000;  // ms; none disables it
  std::optional<std::string> client_option_text;                 // passed to the client's Zenoh connects
  std::uint16_t request_timeout_ms = 1000;                       // one attempt of a device request
  std::uint16_t request_retries = 3;                             // after the first attempt
  std::uint16_t heartbeat_interval_ms = 1000;
  bool share_over_zenoh = true;  // bridge for other processes, and the Zenoh fallback
  bool attach_only = false;      // only join a device another process shares
  std::uint8_t zenoh_role = zenoh_role::kProbe;
  std::uint8_t heartbeat_miss_limit = 3;

  // The role given to the client: client-attach with attach_only.
  std::uint8_t effective_role() const noexcept { return attach_only ? zenoh_role::kClientAttach : zenoh_role; }
  // The Zenoh link lease: heartbeat period x missed heartbeats.
  std::uint64_t zenoh_lease_ms() const noexcept { return std::uint64_t{heartbeat_interval_ms} * heartbeat_miss_limit; }
};

// The device client's options: the request timeout covers every attempt
// (request_timeout_ms x (request_retries + 1)); the time-sync interval is
// checked by the client's rule (InvalidConfig for 0 and below 100 ms).
kivo::Result<kivo_client::device::ConnectOptions, kivo_client::ClientError> client_options(
    const ConnectOptions& options);

}  // namespace kivo_sdk::manager
