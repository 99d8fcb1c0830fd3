// The native device emulator answering DISCOVER broadcasts, for the UDP scan
// tests that run in a private network with addresses added to its loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kivo_devsim/device.hpp"
#include "kivo_testing/emulator.hpp"

namespace kivo_client::testing {

// Runs a shell command quietly; true when it succeeded.
inline bool shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A device on UDP `host`:`port` (0: a free port) whose DISCOVER listener answers
// with `sn`, `model` and `fw`.
inline std::unique_ptr<kivo_devsim::Device> discover_emulator(std::string host, std::uint16_t port, std::string sn,
                                                              std::uint16_t model, kivo_devsim::FirmwareVersion fw) {
  auto profile = kivo_devsim::find_profile("glove");
  EXPECT_TRUE(profile.ok());
  if (!profile.ok()) return nullptr;
  kivo_devsim::Options o;
  o.profile = *profile;
  o.profile.serial_number = std::move(sn);
  o.profile.device_type = model;
  o.profile.firmware = fw;
  o.udp_host = std::move(host);
  o.udp_port = port;
  o.discovery = true;
  o.discovery_host = "0.0.0.0";  // broadcasts, inside the test's network namespace
  o.pty = false;
  return kivo_testing::start_emulator(std::move(o));
}

}  // namespace kivo_client::testing
