// A client device connected over UDP to the device emulator, with its
// capability negotiated; and the emulator profiles the device tests use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_client::testing {

// Root node and a "left" node; values, an action, streams with and without
// rate control, a publishable resource, and the hardware-information and
// rate-control resources on the root.
inline constexpr const char* kDeviceProfile = R"({
  "name": "cap", "serial_number": "CAPDEV0001", "model": "capability test", "device_type": 254,
  "device_class": 254, "firmware": "1.2.3",
  "nodes": [{"id": 0, "path": ""}, {"id": 7, "path": "left"}],
  "resources": [
    {"path": "test_param", "access": ["get", "set"], "schema_id": "0x0003", "value": 42, "node": ["", "left"]},
    {"path": "write_only", "access": ["set"], "schema_id": "0x0003"},
    {"path": "test_exec", "access": ["exec"], "schema_id": "0x000B"},
    {"path": "test_sub", "access": ["sub"], "schema_id": "0x0000",
     "stream": {"rate_hz": 200, "payload_size": 16, "pattern": "counter"}},
    {"path": "fixed_sub", "access": ["sub"], "schema_id": "0x0000",
     "stream": {"rate_hz": 0, "payload_size": 16, "pattern": "counter", "rate_control": false}},
    {"path": "test_pub", "access": ["pub"], "schema_id": "0x0011"},
    {"path": "hw_version", "access": ["get"], "schema_id": "0x011B", "value": {"major": 3, "minor": 1, "patch": 4}},
    {"path": "handedness", "access": ["get"], "schema_id": "0x0001", "value": 1},
    {"path": "rate/capabilities", "access": ["get"], "schema_id": "0x0223"},
    {"path": "rate/request", "access": ["set"], "schema_id": "0x0224"}
  ]})";

// Short request time-outs, a slow heartbeat (few frames besides the tests' own), no automatic time sync.
inline device::ConnectOptions test_options() {
  device::ConnectOptions o;
  o.auto_time_sync_interval.reset();
  o.request_timeout = 2000;
  o.max_retries = 3;
  o.heartbeat_interval_ms = 5000;
  o.session_timeout_count = 4;
  return o;
}

using kivo_testing::wait_until;

struct EmulatedDevice {
  std::unique_ptr<kivo_devsim::Device> sim;
  std::shared_ptr<ClientDevice> device;
  explicit operator bool() const { return sim && device; }
};

inline kivo_devsim::Options profile_options(std::string_view profile_json) {
  auto profile = kivo_devsim::parse_profile(profile_json);
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.error());
  return kivo_testing::emulator_options(profile ? std::move(profile).value() : kivo_devsim::Profile{});
}

// Starts the emulator, connects over UDP and (optionally) negotiates.
inline EmulatedDevice connect_emulated(kivo_devsim::Options options, bool negotiate = true,
                                       device::ConnectOptions connect = test_options()) {
  EmulatedDevice out;
  out.sim = kivo_testing::start_emulator(std::move(options));
  if (!out.sim) return out;
  auto connection = device::ProtocolConnection::connect_udp(out.sim->udp_endpoint(), std::nullopt, connect);
  EXPECT_TRUE(connection.ok()) << (connection.ok() ? "" : connection.error().to_string());
  if (!connection) return out;
  DeviceIdentity id;
  id.name = "dev";
  id.device_info = connection->device_info();
  id.serial_number = id.device_info ? id.device_info->serial_number : "";
  id.discovered = DiscoveredDevice::udp(out.sim->udp_endpoint(), "127.0.0.1");
  out.device = ClientDevice::create(DeviceBackend::native(std::move(connection).value()), std::move(id));
  if (negotiate) {
    auto r = capability::negotiate_capabilities(out.device);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  }
  return out;
}

inline EmulatedDevice connect_emulated(std::string_view profile_json = kDeviceProfile, bool negotiate = true) {
  return connect_emulated(profile_options(profile_json), negotiate);
}

}  // namespace kivo_client::testing
