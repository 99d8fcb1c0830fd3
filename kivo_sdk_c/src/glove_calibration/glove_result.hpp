// A glove calibration summary as the host's KivoGloveCalibrationResult.
#pragma once

#include <cstdint>

#include "glove_calibration/glove_summary.hpp"
#include "kivo_sdk_c/glove_calibration.h"

namespace kivo_sdk_c::calibration {

// Fills `out`: the pose entries in name order, the URDF path and the SDK user
// as new C strings. A NUL byte in a text fails with KIVO_ERR_INTERNAL and
// "calibration field '{}' contains NUL byte" ("calibrated_urdf",
// "pose_name") or the user record's message as last error; everything made
// so far is freed and `out` is left untouched.
std::int32_t glove_result_to_c(const CalibrationSummary& summary, KivoGloveCalibrationResult& out);

// Frees the record's heap parts and sets them to NULL and 0.
void free_glove_result(KivoGloveCalibrationResult& result) noexcept;

}  // namespace kivo_sdk_c::calibration
