/*
 * Hands the payload of a decoded frame to its consumer: SDO read replies go to the engine, PDO
 * feedback goes back to the caller. A payload that does not parse is logged and dropped, and the
 * caller's loop goes on. The malformed log decides whether such an error is printed; with a null
 * pointer each one is.
 */
#include "kivo_hand/device/demux/rx_dispatch.hpp"

#include "kivo_hand/device/wire/hex_dump.hpp"
#include "kivo_hand/device/wire/sdo_codec.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_hand {

void handle_sdo_payload(SdoEngine& engine, std::span<const std::uint8_t> payload,
                        std::span<const std::uint8_t> transfer, MalformedTransferLog* malformed) {
  auto replies = parse_sdo_replies(payload);
  if (!replies) {
    if (malformed != nullptr && !malformed->admit()) return;
    KIVO_ERROR(log_target::kDeviceCore, "RX SDO parse failed: {}; dump: {}", replies.error().to_string(),
               hex_dump(transfer));
    return;
  }
  for (const SdoReply& reply : *replies) {
    if (const auto* ok = std::get_if<SdoReply::ReadOk>(&reply.entry)) {
      // Only successful reads complete anything in the engine from here; replies of another kind
      // leave no mark beyond a trace line.
      engine.complete_read({ok->index, ok->sub}, ok->value);
    } else {
      KIVO_TRACE(log_target::kDeviceDemux, "SDO non-completing reply ignored: {}", reply.debug_string());
    }
  }
}

std::optional<PdoFeedback> handle_pdo_payload(std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t> transfer, MalformedTransferLog* malformed) {
  auto feedback = parse_pdo_feedback(payload);
  if (feedback) return *feedback;
  const PdoError& e = feedback.error();
  // An unsupported read id is a frame this code does not handle rather than a broken one, so it is
  // logged at debug level and does not go through the malformed log.
  if (const auto* id = e.get_if<PdoError::UnsupportedReadId>()) {
    KIVO_DEBUG(log_target::kDeviceCore, "ignoring PDO frame with read_id 0x{:02x}", id->read_id);
  } else if (malformed == nullptr || malformed->admit()) {
    KIVO_ERROR(log_target::kDeviceCore, "RX PDO parse failed: {}; dump: {}", e.to_string(), hex_dump(transfer));
  }
  return std::nullopt;
}

}  // namespace kivo_hand
