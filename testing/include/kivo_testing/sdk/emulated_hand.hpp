// The second-generation hand's emulator profile on loopback, with a device
// client connected to it and its capability negotiated; and a log ring of
// frames of a fixed size for it to serve.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk/flashlog/wire.hpp"
#include "kivo_testing/emulator.hpp"

namespace kivo_sdk::flashlog::testing {

// Provides the two halves of a flash log test: a negotiated connection to an emulated hand, and
// the log bytes with the text expected from them. connect_emulated looks a profile up by name,
// starts the emulator and connects to it, returning early with a null device if one of these steps
// fails. make_ring touches neither, so the test itself has to give the ring to the emulator. The
// device is declared after the emulator and so is released first.
struct EmulatedHand {
  std::unique_ptr<kivo_devsim::Device> sim;
  std::shared_ptr<kivo_client::ClientDevice> device;
};

inline EmulatedHand connect_emulated(const char* profile_name = "hand2", std::size_t record_limit = 50000) {
  EmulatedHand out;
  auto profile = kivo_devsim::find_profile(profile_name);
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.error());
  if (!profile) return out;
  auto o = kivo_testing::emulator_options(std::move(profile).value());
  // Must be set before the options are moved into start_emulator.
  o.record_limit = record_limit;
  out.sim = kivo_testing::start_emulator(std::move(o));
  if (!out.sim) return out;

  kivo_client::device::ConnectOptions c;
  c.auto_time_sync_interval.reset();
  c.request_timeout = 2000;
  c.max_retries = 3;
  c.heartbeat_interval_ms = 5000;
  c.session_timeout_count = 4;
  auto connection = kivo_client::device::ProtocolConnection::connect_udp(out.sim->udp_endpoint(), std::nullopt, c);
  EXPECT_TRUE(connection.ok()) << (connection.ok() ? "" : connection.error().to_string());
  if (!connection) return out;
  kivo_client::DeviceIdentity id;
  id.name = "hand";
  id.device_info = connection->device_info();
  id.serial_number = id.device_info ? id.device_info->serial_number : "";
  id.discovered = kivo_client::DiscoveredDevice::udp(out.sim->udp_endpoint(), "127.0.0.1");
  out.device = kivo_client::ClientDevice::create(kivo_client::DeviceBackend::native(std::move(connection).value()),
                                                 std::move(id));
  // The device is already set, so a failed negotiation fails the test but still returns a non-null
  // device.
  auto r = kivo_client::capability::negotiate_capabilities(out.device);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return out;
}

// `count` frames of exactly `frame_bytes` bytes (30 to 137), timestamps
// 1000, 1001, ...; `lines` gets the output line of each.
inline std::vector<std::uint8_t> make_ring(std::size_t count, std::size_t frame_bytes,
                                           std::vector<std::string>* lines = nullptr) {
  std::vector<std::uint8_t> ring;
  for (std::size_t i = 0; i < count; ++i) {
    // body: level (1) + "dev" (1 + 3) + message (1 + n)
    const std::size_t n = frame_bytes - kFrameHeaderBytes - 6;
    // Padded or cut to n bytes so that each frame has the same size. For i = 12 the text "entry 12
    // " has 9 bytes, so n = 12 adds "mmm" and n = 8 drops the final space. A frame_bytes too small
    // for the header and the 6 fixed bytes would wrap the unsigned n to a huge size.
    std::string message = "entry " + std::to_string(i) + " ";
    message.resize(n, static_cast<char>('a' + i % 26));
    // Levels cycle through 0 to 4, so entry 7 has level 2.
    const LogEntry e{static_cast<LogLevel>(i % 5), "dev", message};
    const auto frame = encode_frame(1000 + i, e.encode());
    ring.insert(ring.end(), frame.begin(), frame.end());
    // Uses the same timestamp and entry as the frame, so the line matches it. Lines are appended,
    // and what the vector already held stays in front.
    if (lines) lines->push_back(format_entry_line(1000 + i, e));
  }
  return ring;
}

}  // namespace kivo_sdk::flashlog::testing
