/*
 * Gives callers the library version as a fixed integer, 1.
 */
#include "kivo_recording/version.hpp"

namespace kivo_recording {
int library_version() { return 1; }
}  // namespace kivo_recording
