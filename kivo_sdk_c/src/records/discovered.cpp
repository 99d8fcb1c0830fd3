/*
 * Maps a scan record to the flat C device record, turning the transport and model into a code and
 * a name.
 */
#include "records/discovered.hpp"

#include <cstring>

#include "frame/copy_out.hpp"

namespace kivo_sdk_c {

std::uint8_t transport_code(kivo_client::TransportKind kind) noexcept {
  using kivo_client::TransportKind;
  switch (kind) {
    case TransportKind::Udp: return 0;
    case TransportKind::Usb:
    case TransportKind::NativeHand: return 1;
    case TransportKind::Zenoh: return 2;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new transport lacks a case.
  return 0;
}

std::string_view model_name(std::uint8_t model) noexcept {
  switch (model) {
    case 1: return "KivoGlove";
    case 2: return "ZuveZave2";
    case 3: return "ZuveZave";
    default: return "Unknown";
  }
}

void fill_discovered(const kivo_sdk::manager::ScanRecord& record, KivoDiscoveredDevice& out) noexcept {
  std::memset(&out, 0, sizeof out);
  // A device without a serial number gets an empty text.
  copy_text_field(out.serial_number, record.serial_number ? std::string_view(*record.serial_number) : "");
  copy_text_field(out.model_name, model_name(record.model));
  out.model = record.model;
  out.transport = transport_code(record.transport);
  copy_text_field(out.address, record.address);
}

}  // namespace kivo_sdk_c
