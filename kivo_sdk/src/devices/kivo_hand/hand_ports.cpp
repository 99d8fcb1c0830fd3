/*
 * Supplies the system-backed functions for listing and opening hands and gloves. One libusb
 * backend serves the hand calls and the glove scan, while a glove is opened through its serial
 * node.
 */
#include "kivo_sdk/devices/kivo_hand/hand_ports.hpp"

#include "kivo_hand/transport/serial/tty_serial_transport.hpp"
#include "kivo_hand/transport/usb/usb_hand_transport.hpp"

namespace kivo_sdk::devices::kivo_hand {

using ::kivo_hand::HandError;

kivo::Result<::kivo_hand::TactileGlove, HandError> open_glove_on_node(const std::string& tty_path) {
  auto port = ::kivo_hand::open_tactile_serial(tty_path);
  if (!port) {
    const auto& e = port.error();
    // Busy keeps its own kind because the client mapping words it differently; other transport
    // errors survive only as UsbIo text.
    if (e.is<::kivo_hand::HandTransportError::Busy>()) return kivo::err(HandError(HandError::Busy{}));
    return kivo::err(HandError(HandError::UsbIo{e.to_string()}));
  }
  return ::kivo_hand::TactileGlove::open_on(std::move(*port));
}

HandPorts system_hand_ports() {
  // The lambdas capture this shared pointer by value, so the backend lives as long as the ports
  // using it.
  auto usb = ::kivo_hand::libusb_backend();
  HandPorts ports;
  ports.list_hands = [usb] { return ::kivo_hand::list_hand_serials(*usb); };
  ports.open_hand = [usb](std::optional<std::string_view> serial) {
    return ::kivo_hand::HandSession::open(usb, serial.value_or(std::string_view{}));
  };
  ports.list_gloves = [usb] { return ::kivo_hand::scan_tactile_gloves(::kivo_hand::TactileBus{usb, "/"}); };
  ports.open_glove = open_glove_on_node;
  return ports;
}

}  // namespace kivo_sdk::devices::kivo_hand
