/*
 * Reports the library version as one fixed integer, 1.
 */
#include "kivo_retargeting/version.hpp"

namespace kivo_retargeting {
int library_version() { return 1; }
}  // namespace kivo_retargeting
