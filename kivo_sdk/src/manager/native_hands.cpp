/*
 * Pure helpers for first-generation hands: one turns driver listings into scan records, the other
 * picks the glove that belongs to a hand. Neither touches a device.
 */
#include "kivo_sdk/manager/native_hands.hpp"

#include <fmt/format.h>

#include "kivo_sdk/manager/address_rules.hpp"

namespace kivo_sdk::manager {

std::vector<ScanRecord> native_hand_discovery_records(const std::vector<NativeHandListing>& hands) {
  std::vector<ScanRecord> out;
  for (const auto& hand : hands) {
    ScanRecord r;
    r.serial_number = hand.serial_number;
    r.address = fmt::format("{}{}", kUsbHandPrefix, hand.serial_number);
    // Zero-padded to three digits: bus 1, address 12 gives "usb:bus=001 addr=012".
    r.usb_location = fmt::format("usb:bus={:03} addr={:03}", hand.bus, hand.address);
    r.model = kivo_client::model_code::kHandGen1;
    r.transport = TransportKind::Usb;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<TactileGloveListing> find_tactile_glove_for_hand(const std::vector<TactileGloveListing>& gloves,
                                                               Handedness side) {
  for (const auto& g : gloves) {
    // The first match wins. Listings without a port path are passed over, as they could not be
    // opened.
    if (g.port_path && serial_handedness(g.serial_number) == side) return g;
  }
  return std::nullopt;
}

}  // namespace kivo_sdk::manager
