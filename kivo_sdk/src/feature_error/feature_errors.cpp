/*
 * Holds a size check that refuses oversized JSON with a typed error, and a helper that labels
 * internal calibration errors.
 */
#include "kivo_sdk/feature_error/feature_errors.hpp"

#include <utility>

namespace kivo_sdk::feature_error {

static_assert(AlgorithmDataError::kVariantCount == 5);

// The limit is inclusive: exactly kMaxJsonBytes passes, one byte more gives TooLarge.
kivo::Result<kivo::Unit, AlgorithmDataError> AlgorithmDataError::check_json_size(std::size_t json_bytes) {
  if (json_bytes > kMaxJsonBytes) return kivo::err(AlgorithmDataError{TooLarge{}});
  return kivo::Unit{};
}

SdkError calibrate_tactile_internal_error(std::string text) {
  text.insert(0, "calibrate_tactile: ");
  return SdkError::Internal{std::move(text)};
}

}  // namespace kivo_sdk::feature_error
