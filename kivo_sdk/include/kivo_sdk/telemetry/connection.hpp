// The connect and disconnect reports of a device: the connect stores the
// device's connection context and emits "behavior.connect_open"; the first
// disconnect report of a connection emits the closing MTBF report and
// "behavior.connect_close", later ones nothing. Log target
// "kivo_sdk::manager" (the manager's callers make these reports).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/events.hpp"

namespace kivo_sdk::telemetry {

inline constexpr std::string_view kConnectionTarget = log_target::kManagerTarget;

// A device's hand side from its serial number: the fourth byte 'J' "left",
// 'K' "right", anything else (or a shorter number) empty.
std::string side_from_serial(std::string_view serial);

// The lowercase hexadecimal SHA-256 digest of the serial number's bytes.
std::string serial_digest(std::string_view serial);

// Stores the context (under the next connection number, open) and emits
// "behavior.connect_open"; warns first when the type, side or firmware is
// unknown. `name` is the name the device was registered under.
void report_connect(std::string_view name, std::string_view serial, std::uint8_t device_type, std::string side,
                    std::string firmware, std::optional<std::uint8_t> device_mode);

// What a disconnect report emitted.
struct CloseReport {
  bool closed = false;             // "behavior.connect_close" went out
  std::optional<MtbfReport> mtbf;  // the closing "error.mtbf_report", when one went out
};

// The once-per-connection close report; safe from any number of threads.
CloseReport report_disconnect(std::string_view serial, DisconnectKind kind);

}  // namespace kivo_sdk::telemetry
