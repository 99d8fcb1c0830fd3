// Starting the device emulator in a test: the one place that does it and
// fails the test with the emulator's own words when it cannot start.
// For test programs that link the emulator library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "kivo_devsim/device.hpp"
#include "kivo_testing/emulator_options.hpp"

namespace kivo_testing {

// The running emulator, or nullptr with the test failed by the reason.
inline std::unique_ptr<kivo_devsim::Device> start_emulator(kivo_devsim::Options options) {
  auto sim = kivo_devsim::Device::start(std::move(options));
  EXPECT_TRUE(sim.ok()) << (sim.ok() ? "" : sim.error());
  return sim.ok() ? std::move(sim).value() : nullptr;
}

}  // namespace kivo_testing
