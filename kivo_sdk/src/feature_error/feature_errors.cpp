#include "kivo_sdk/feature_error/feature_errors.hpp"

#include <utility>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::feature_error {

namespace algorithm_data_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/feature_error/algorithm_data_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace algorithm_data_error

namespace calibration_recording_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/feature_error/calibration_recording_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace calibration_recording_error

namespace tactile_calibrator_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/feature_error/tactile_calibrator_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace tactile_calibrator_error

static_assert(AlgorithmDataError::kVariantCount == 5);
static_assert(CalibrationRecordingError::kVariantCount == 4);
static_assert(TactileCalibratorError::kVariantCount == 9);

std::string_view AlgorithmDataError::name() const noexcept { return algorithm_data_error::name_of(variant()); }
std::string AlgorithmDataError::to_string() const { return algorithm_data_error::display_of(variant()); }
std::string AlgorithmDataError::debug_string() const { return algorithm_data_error::debug_of(variant()); }

kivo::Result<kivo::Unit, AlgorithmDataError> AlgorithmDataError::check_json_size(std::size_t json_bytes) {
  if (json_bytes > kMaxJsonBytes) return kivo::err(AlgorithmDataError{TooLarge{}});
  return kivo::Unit{};
}

std::string_view CalibrationRecordingError::name() const noexcept {
  return calibration_recording_error::name_of(variant());
}
std::string CalibrationRecordingError::to_string() const { return calibration_recording_error::display_of(variant()); }
std::string CalibrationRecordingError::debug_string() const { return calibration_recording_error::debug_of(variant()); }

std::string_view TactileCalibratorError::name() const noexcept { return tactile_calibrator_error::name_of(variant()); }
std::string TactileCalibratorError::to_string() const { return tactile_calibrator_error::display_of(variant()); }
std::string TactileCalibratorError::debug_string() const { return tactile_calibrator_error::debug_of(variant()); }

SdkError calibrate_tactile_internal_error(std::string text) {
  text.insert(0, "calibrate_tactile: ");
  return SdkError::Internal{std::move(text)};
}

}  // namespace kivo_sdk::feature_error

// The members every error type shares.
namespace kivo_sdk::feature_error {

#define KIVO_ERROR_DEF "kivo_sdk/feature_error/algorithm_data_error.def"
#define KIVO_ERROR_NS algorithm_data_error
#define KIVO_ERROR_CLASS AlgorithmDataError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_sdk/feature_error/calibration_recording_error.def"
#define KIVO_ERROR_NS calibration_recording_error
#define KIVO_ERROR_CLASS CalibrationRecordingError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_sdk/feature_error/tactile_calibrator_error.def"
#define KIVO_ERROR_NS tactile_calibrator_error
#define KIVO_ERROR_CLASS TactileCalibratorError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_sdk::feature_error
