// The options a test or benchmark starts the device emulator with. Free of
// the test framework, so that benchmarks build their emulators from it too;
// tests start theirs through emulator.hpp.
#pragma once

#include <utility>

#include "kivo_devsim/device.hpp"

namespace kivo_testing {

// Options for an emulator of `profile` serving UDP on loopback only: no
// terminal device, and sessions that never expire while a test pauses.
inline kivo_devsim::Options emulator_options(kivo_devsim::Profile profile) {
  kivo_devsim::Options o;
  o.profile = std::move(profile);
  o.pty = false;
  o.session_expiry = false;
  return o;
}

}  // namespace kivo_testing
