/*
 * Gives callers the library version as one fixed integer.
 */
#include "kivo_tactile_calibrator/version.hpp"

namespace kivo_tactile_calibrator {
int library_version() { return 1; }
}  // namespace kivo_tactile_calibrator
