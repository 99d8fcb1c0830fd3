// What the receive thread does with the payload of a received SDO or PDO
// frame. `transfer` is the whole received transfer, dumped in the error lines;
// with a MalformedTransferLog only as many of those lines as it admits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kivo_hand/device/wire/malformed_transfer_log.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/device/wire/sdo_engine.hpp"

namespace kivo_hand {

// Parses the replies and hands each ReadOk to the engine in payload order;
// other replies are traced and change nothing. A payload that does not parse
// is logged with the dump and dispatches nothing.
void handle_sdo_payload(SdoEngine& engine, std::span<const std::uint8_t> payload,
                        std::span<const std::uint8_t> transfer, MalformedTransferLog* malformed = nullptr);

// The decoded feedback, for the link's joint feedback; none (and a log line)
// for a payload that does not parse: debug for another read_id, error with
// the dump for a truncated one.
std::optional<PdoFeedback> handle_pdo_payload(std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t> transfer,
                                              MalformedTransferLog* malformed = nullptr);

}  // namespace kivo_hand
