/*
 * Reports the library version as a plain integer, fixed at 1.
 */
#include "kivo_formats/version.hpp"

namespace kivo_formats {
int library_version() { return 1; }
}  // namespace kivo_formats
