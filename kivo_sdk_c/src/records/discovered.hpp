// Scan results and transports as the C records show them.
#pragma once

#include <cstdint>
#include <string_view>

#include "kivo_client/discovered_device.hpp"
#include "kivo_sdk/manager/scan_record.hpp"
#include "kivo_sdk_c/connect.h"

namespace kivo_sdk_c {

// The C transport code: 0 UDP, 1 USB serial and the first-generation hand's
// own link, 2 Zenoh.
std::uint8_t transport_code(kivo_client::TransportKind kind) noexcept;

// "Unknown", "KivoGlove", "ZuveZave2", "ZuveZave" for models 0 to 3;
// "Unknown" for any other value.
std::string_view model_name(std::uint8_t model) noexcept;

// Fills every byte of `out` from `record`.
void fill_discovered(const kivo_sdk::manager::ScanRecord& record, KivoDiscoveredDevice& out) noexcept;

}  // namespace kivo_sdk_c
