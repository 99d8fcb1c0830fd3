#pragma once

namespace kivo_caliber {
// Bumped when the library's outputs (files, documents) change form.
int library_version();
}  // namespace kivo_caliber
