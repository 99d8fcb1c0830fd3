// Records that are not catalogue messages but travel through the same codecs:
// the tactile calibration bag (compact binary, one per bag file) and the
// payload of the recording-stop telemetry event (JSON value tree). Declared
// in aux_records.def.
#pragma once

#include "kivo_core/schemas/types.hpp"

namespace kivo_core::schemas {
#define KIVO_RECORDS_FILE "kivo_core/codec/aux_records.def"
#define KIVO_RECORDS_NS aux
#include "kivo_core/schemas/record_passes.inc"
}  // namespace kivo_core::schemas

namespace kivo_core::codec {
using schemas::aux::CalibrationBag;
using schemas::aux::RecordingStop;
}  // namespace kivo_core::codec
