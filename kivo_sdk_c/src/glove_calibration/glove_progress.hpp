// The C progress record of a glove calibration session, built from one
// "calibrate" progress report. The record's texts and arrays live in the
// object, which outlives the host callback it is handed to.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/execute/calibrate_progress.hpp"
#include "kivo_sdk_c/glove_calibration.h"

namespace kivo_sdk_c::calibration {

class GloveProgressRecord {
 public:
  // The record of `p`; fails (naming the field) when a text holds a NUL byte.
  static kivo::Result<GloveProgressRecord, std::string> from(const kivo_sdk::execute::feedback::CalibrateProgress& p);

  GloveProgressRecord(const GloveProgressRecord&) = delete;
  GloveProgressRecord& operator=(const GloveProgressRecord&) = delete;
  GloveProgressRecord(GloveProgressRecord&&) = default;
  GloveProgressRecord& operator=(GloveProgressRecord&&) = default;

  const KivoGloveCalibrationProgress& record() const noexcept { return record_; }

 private:
  GloveProgressRecord() = default;
  // A copy of `text` that lives with the record; null when it holds a NUL.
  const char* keep(const std::string& text);

  KivoGloveCalibrationProgress record_{};
  std::deque<std::string> texts_;
  std::vector<KivoCalibrationMetric> metrics_;
  std::vector<const char*> hints_;
};

// The record's state code of a "calibrate" state text: 1 waiting_movement,
// 2 waiting_stable, 3 collecting, 4 done, 0 any other or none.
std::uint8_t calibration_state_code(const std::optional<std::string>& state) noexcept;

}  // namespace kivo_sdk_c::calibration
