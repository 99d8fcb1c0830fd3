// Error types of two features built on the SDK, each declared once in its
// .def file (variants in fixed order with their display texts):
//
// - AlgorithmDataError: building the usage-telemetry event of a finished
//   hand-model calibration; logged at debug level, never fails the calibration.
// - TactileCalibratorError: the tactile contact model and its training data
//   (kivo_tactile_calibrator's own error, named here as well).
//
// I/O errors are the platform's std::error_code, displayed with its message.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/error_def/error_value.hpp"
#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_tactile_calibrator/error.hpp"

namespace kivo_sdk::feature_error {

#define KIVO_ERROR_DEF "kivo_sdk/feature_error/algorithm_data_error.def"
#define KIVO_ERROR_NS algorithm_data_error
#define KIVO_ERROR_CLASS AlgorithmDataError
#include "kivo_core/error_def/variants.inc"

class AlgorithmDataError : public kivo_core::error_def::ErrorValue<algorithm_data_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // The JSON form of an algorithm-data event may be at most this long (884 KiB,
  // 16 KiB under the 900 KiB the TooLarge text names).
  static constexpr std::size_t kMaxJsonBytes = 905'216;

  // TooLarge for a JSON form longer than kMaxJsonBytes.
  static kivo::Result<kivo::Unit, AlgorithmDataError> check_json_size(std::size_t json_bytes);
};

// Declared by the tactile contact model's library.
using kivo_tactile_calibrator::TactileCalibratorError;

// The SdkError of a tactile calibration whose parameter failed its check:
// Internal with "calibrate_tactile: {text}".
SdkError calibrate_tactile_internal_error(std::string text);

}  // namespace kivo_sdk::feature_error
