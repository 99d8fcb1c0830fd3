// The hand's side of the SDO entries, for test doubles: the request entries a
// host sends, parsed, and the reply entries a hand sends, encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo_hand/sdo/sdo_types.hpp"

namespace kivo_hand::testing {

// A read (no value) or a write (its value).
struct SdoRequest {
  SdoKey key;
  std::optional<SdoValue> write;
  bool operator==(const SdoRequest&) const = default;
};

// The requests of a payload up to its padding; none past an unknown control
// byte or a truncated entry.
std::vector<SdoRequest> parse_sdo_requests(std::span<const std::uint8_t> payload);

// Appends the wire bytes of one reply entry.
void put_sdo_reply(std::vector<std::uint8_t>& out, const SdoReply& reply);

}  // namespace kivo_hand::testing
