// Where the SDK finds and opens first-generation hands and their tactile
// gloves: the system's USB library and serial nodes by default; a test puts
// its fake hand and pty glove behind the same four calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_hand/transport/usb/usb_backend.hpp"

namespace kivo_sdk::devices::kivo_hand {

struct HandPorts {
  // The hands attached now.
  std::function<kivo::Result<std::vector<::kivo_hand::UsbDeviceRecord>, ::kivo_hand::HandError>()> list_hands;
  // Opens the hand with this serial number (any one hand when none).
  std::function<kivo::Result<std::unique_ptr<::kivo_hand::HandSession>, ::kivo_hand::HandError>(
      std::optional<std::string_view> serial)>
      open_hand;
  // The tactile gloves on the bus, each with its serial node when one resolves.
  std::function<kivo::Result<std::vector<::kivo_hand::TactileGloveRecord>, ::kivo_hand::HandError>()> list_gloves;
  // Opens the glove whose serial node is `tty_path`.
  std::function<kivo::Result<::kivo_hand::TactileGlove, ::kivo_hand::HandError>(const std::string& tty_path)>
      open_glove;
};

// Over libusb and /sys/class/tty; one USB context for all four calls.
HandPorts system_hand_ports();

// Opens the glove on an already known serial node (the system's glove open).
kivo::Result<::kivo_hand::TactileGlove, ::kivo_hand::HandError> open_glove_on_node(const std::string& tty_path);

}  // namespace kivo_sdk::devices::kivo_hand
