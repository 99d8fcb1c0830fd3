// The record of a successful hand-model calibration for the usage event
// "data.ik_calibration": two references derived by SHA-256 from the profile
// and the calibration, and each calibration pose's recorded EMF frames as
// postcard, gzip (level 1) and standard base64.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/feature_error/feature_errors.hpp"
#include "kivo_sdk/telemetry/events.hpp"

namespace kivo_sdk::telemetry::algorithm_data {

using feature_error::AlgorithmDataError;
using ActionMap = std::map<std::string, std::vector<kivo_core::schemas::EmfPoseArray>>;

// The six poses a calibration records, no more and no fewer.
inline constexpr std::array<std::string_view, 6> kIkCalibrationActions{
    "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_open"};

// gzip (RFC 1952) of `bytes` at level 1.
kivo::Result<std::string, AlgorithmDataError> gzip_fastest(std::span<const std::uint8_t> bytes);
// Standard base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

// 64 lowercase hexadecimal digits, high nibble first.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

// TooLarge when the record's compact JSON is longer than
// AlgorithmDataError::kMaxJsonBytes.
kivo::Result<kivo::Unit, AlgorithmDataError> check_record_size(const IkCalibration& record);

namespace ik_calibration {

// UnexpectedActionSet unless the map holds exactly the six poses (checked
// before any hashing or encoding); PostcardEncode, GzipEncode; TooLarge.
kivo::Result<IkCalibration, AlgorithmDataError> encode_payload(std::string_view profile, std::string_view calibration,
                                                               ActionMap actions);

}  // namespace ik_calibration

// Encodes the record and emits it for the device `serial`; the error when it
// could not be built (nothing is emitted then).
kivo::Result<kivo::Unit, AlgorithmDataError> record_ik_calibration(std::string_view profile,
                                                                   std::string_view calibration, std::string serial,
                                                                   ActionMap actions);

}  // namespace kivo_sdk::telemetry::algorithm_data
