/*
 * Renders a bridge error as text, such as "Zenoh error: timeout"; any kind but Zenoh prints as
 * "Device".
 */
#include "kivo_client/bridge/bridge_error.hpp"

#include <fmt/format.h>

namespace kivo_client::bridge {

std::string BridgeError::to_string() const {
  return fmt::format("{} error: {}", kind == Kind::Zenoh ? "Zenoh" : "Device", message);
}

}  // namespace kivo_client::bridge
