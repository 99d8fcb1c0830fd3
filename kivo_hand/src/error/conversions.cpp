/*
 * Translates link and transport errors into HandError, keeping the transport's text for USB
 * failures and falling back to a general variant for the rest.
 */
#include "kivo_hand/error/conversions.hpp"

#include <string>

namespace kivo_hand {

namespace {
// The timeout every unanswered SDO batch reports, whatever its own.
constexpr std::uint32_t kReportedSdoTimeoutMs = 1000;
}  // namespace

HandError config_link_error(const HandLinkError& e) {
  if (e.is<HandLinkError::NoReply>()) return HandError::Timeout{kReportedSdoTimeoutMs};
  if (const auto* t = e.get_if<HandLinkError::TransportFailed>()) return HandError::UsbIo{t->error.to_string()};
  return HandError::Internal{e.to_string()};
}

// NoReply has no case of its own here, so it becomes Internal, whereas config_link_error turns it
// into Timeout.
HandError link_send_error(const HandLinkError& e) {
  if (const auto* t = e.get_if<HandLinkError::TransportFailed>()) return HandError::UsbIo{t->error.to_string()};
  return HandError::Internal{e.to_string()};
}

// The serial is used only for NotFound, to say which device was sought.
HandError hand_open_error(const HandTransportError& e, std::string_view serial) {
  if (e.is<HandTransportError::NotFound>()) {
    return HandError::NotFound{HandError::kVendorId, HandError::kProductId, std::string(serial)};
  }
  if (e.is<HandTransportError::Busy>()) return HandError::Busy{};
  return HandError::UsbIo{e.to_string()};
}

}  // namespace kivo_hand
