/*
 * Reports the library version, a single integer, to callers.
 */
#include "kivo_caliber/version.hpp"

namespace kivo_caliber {
int library_version() { return 1; }
}  // namespace kivo_caliber
