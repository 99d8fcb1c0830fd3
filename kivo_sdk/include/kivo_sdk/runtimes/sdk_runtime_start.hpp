// What sdk_runtime() makes sure of before it hands out the hub's runtime: the
// process-wide hub exists. The hub sits above the runtimes, so its unit
// installs that step as the program starts.
#pragma once

namespace kivo_sdk::runtimes {

// Installs the step sdk_runtime() runs first (a later call replaces it;
// without one sdk_runtime() only hands out the runtime).
void set_sdk_runtime_start(void (*start)()) noexcept;

}  // namespace kivo_sdk::runtimes
