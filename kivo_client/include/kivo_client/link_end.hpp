// Why a link to a device ended, and the cell that keeps that reason for
// everything still holding a piece of the link (its streams above all): a
// receiver that finds its stream closed asks the cell why.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kivo_client {

// Declared with its texts in error/disconnect_reason.def.
enum class DisconnectReason : std::uint8_t {
#define KIVO_ERROR_DEF "kivo_client/error/disconnect_reason.def"
#include "kivo_core/error_def/enum_declare.inc"
#undef KIVO_ERROR_DEF
};

// "user initiated", "heartbeat timeout", "transport error", "session invalid".
std::string_view to_string(DisconnectReason r) noexcept;

// Set once, by whoever ends the link first; read by anyone at any time.
class LinkEnd {
 public:
  // True when this call recorded the reason (none was recorded before).
  bool record(DisconnectReason reason) noexcept {
    std::uint8_t none = kNone;
    return reason_.compare_exchange_strong(none, static_cast<std::uint8_t>(reason));
  }
  std::optional<DisconnectReason> reason() const noexcept {
    const std::uint8_t r = reason_.load();
    if (r == kNone) return std::nullopt;
    return static_cast<DisconnectReason>(r);
  }

 private:
  static constexpr std::uint8_t kNone = 0xFF;
  std::atomic<std::uint8_t> reason_{kNone};
};

using SharedLinkEnd = std::shared_ptr<LinkEnd>;

}  // namespace kivo_client
