// The device emulator (glove profile) on loopback for the C interface tests,
// and the options with which those tests connect to it: bridge off (nothing is
// shared over Zenoh), no periodic time sync.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_devsim/device.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/emulator.hpp"

namespace kivo_sdk_c::testing {

inline std::filesystem::path devsim_profile(std::string_view name) {
  return std::filesystem::path(KIVO_DEVSIM_PROFILES) / name;
}

// Serves UDP on 127.0.0.1 only: no DISCOVER listener, no pty.
inline std::unique_ptr<kivo_devsim::Device> start_emulator(kivo_devsim::Profile profile) {
  return kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile)));
}

inline std::unique_ptr<kivo_devsim::Device> start_glove() {
  auto profile = kivo_devsim::load_profile(devsim_profile("glove.json"));
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.error());
  return profile.ok() ? start_emulator(std::move(profile).value()) : nullptr;
}

inline KivoConnectOptions loopback_options() {
  KivoConnectOptions o;
  kivo_connect_options_default(&o);
  o.request_timeout_ms = 2000;
  o.enable_bridge = false;
  o.auto_time_sync = false;
  return o;
}

inline std::string last_error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// Connects `sim` by address under `alias`; null (with a test failure) when
// that fails.
inline KivoDevice* connect_by_address(const kivo_devsim::Device& sim, const char* alias) {
  const std::string address = sim.udp_endpoint();
  const KivoConnectTarget target{1, address.c_str()};
  const KivoConnectOptions options = loopback_options();
  KivoDevice* dev = nullptr;
  const int32_t st = kivo_connect(&target, alias, &options, &dev);
  EXPECT_EQ(st, KIVO_OK) << last_error_text();
  return st == KIVO_OK ? dev : nullptr;
}

}  // namespace kivo_sdk_c::testing
