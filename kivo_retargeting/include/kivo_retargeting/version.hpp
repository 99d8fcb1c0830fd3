#pragma once

namespace kivo_retargeting {
// Bumped when the library's outputs (files, documents) change form.
int library_version();
}  // namespace kivo_retargeting
