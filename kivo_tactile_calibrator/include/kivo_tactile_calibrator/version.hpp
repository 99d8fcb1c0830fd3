#pragma once

namespace kivo_tactile_calibrator {
// Bumped when the library's outputs (files, documents) change form.
int library_version();
}  // namespace kivo_tactile_calibrator
