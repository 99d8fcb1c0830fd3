// The MTBF task's handling of one fault-code frame: which of its codes count
// as faults, and the update of the device's MTBF state with the report of a
// rising fault edge.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/telemetry/events.hpp"

namespace kivo_sdk::device_telemetry {

// The error-code domain of a device class: 0x11 for the glove (1), 0x01 for
// the second-generation hand (2); none for the others, which have no MTBF
// task.
std::optional<std::uint8_t> error_code_domain(std::uint8_t device_class) noexcept;

// The texts ("11-21-2208") of the frame's codes in frame order, without code
// 0 and without the codes the catalogue lists as "Warning" or as test codes.
// Unknown codes count.
std::vector<std::string> reportable_codes(std::uint8_t domain, const kivo_core::schemas::HmsCodesFrame& frame);

// One `hms_codes` message of connection `n` of `serial`: decoded (a frame
// that does not decode is dropped with a debug line), applied to the MTBF
// registry, and a rising edge emitted as "error.mtbf_report" unless device
// reporting is off. The report emitted, if any.
std::optional<telemetry::MtbfReport> on_hms_codes(std::string_view serial, std::uint64_t n, std::uint8_t domain,
                                                  std::span<const std::uint8_t> payload);

}  // namespace kivo_sdk::device_telemetry
