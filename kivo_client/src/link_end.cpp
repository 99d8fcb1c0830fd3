#include "kivo_client/link_end.hpp"

namespace kivo_client {

std::string_view to_string(DisconnectReason r) noexcept {
  switch (r) {
    case DisconnectReason::UserInitiated: return "user initiated";
    case DisconnectReason::HeartbeatTimeout: return "heartbeat timeout";
    case DisconnectReason::TransportError: return "transport error";
    case DisconnectReason::SessionInvalid: return "session invalid";
  }
  return "user initiated";
}

}  // namespace kivo_client
