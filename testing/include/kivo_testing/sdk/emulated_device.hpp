// Client devices for the device-handle tests: one connected over UDP to the
// device emulator (its capability negotiated), and one in front of a
// scripted in-process hand back-end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_testing/emulator.hpp"

namespace kivo_sdk::testing {

// Tests get a client device here by one of two routes. The JSON and file helpers turn their input
// into a profile and pass it to connect_emulated, which starts the emulator, connects to its
// endpoint, wraps the connection in a device and negotiates. hand_client instead puts a
// ScriptedHand behind the device and hands back a pointer to it, so that a test can script values
// and inspect the SETs. A failed step on the emulator route is recorded as a test failure and
// gives back whatever was built so far, so callers test the result before using it.
inline std::filesystem::path devsim_profile(std::string_view name) {
  return std::filesystem::path(KIVO_DEVSIM_PROFILES) / name;
}

// Members are destroyed in reverse order, so this reference to the device is released before the
// emulator it talks to. A true value means that both exist, not that negotiation succeeded.
struct EmulatedDevice {
  std::unique_ptr<kivo_devsim::Device> sim;
  std::shared_ptr<kivo_client::ClientDevice> device;
  explicit operator bool() const { return sim && device; }
};

inline kivo_client::device::ConnectOptions emulator_connect_options() {
  kivo_client::device::ConnectOptions o;
  o.auto_time_sync_interval.reset();
  o.request_timeout = 2000;
  o.max_retries = 3;
  o.heartbeat_interval_ms = 5000;
  o.session_timeout_count = 4;
  return o;
}

// Starts the emulator with `profile`, connects over UDP and negotiates.
inline EmulatedDevice connect_emulated(kivo_devsim::Profile profile, std::string name = "dev") {
  EmulatedDevice out;
  out.sim = kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile)));
  // No device is set yet, so the returned value converts to false.
  if (!out.sim) return out;
  auto connection = kivo_client::device::ProtocolConnection::connect_udp(out.sim->udp_endpoint(), std::nullopt,
                                                                         emulator_connect_options());
  // GoogleTest's ASSERT macros return void, so a function with a result records the failure with
  // EXPECT and then returns by itself.
  EXPECT_TRUE(connection.ok()) << (connection.ok() ? "" : connection.error().to_string());
  if (!connection) return out;
  kivo_client::DeviceIdentity id;
  id.name = std::move(name);
  // Has to be read before the connection is moved into the back-end below.
  id.device_info = connection->device_info();
  id.serial_number = id.device_info ? id.device_info->serial_number : "";
  id.discovered = kivo_client::DiscoveredDevice::udp(out.sim->udp_endpoint(), "127.0.0.1");
  out.device = kivo_client::ClientDevice::create(kivo_client::DeviceBackend::native(std::move(connection).value()),
                                                 std::move(id));
  // A failure here marks the test as failed but still returns both the emulator and the device.
  auto negotiated = kivo_client::capability::negotiate_capabilities(out.device);
  EXPECT_TRUE(negotiated.ok()) << (negotiated.ok() ? "" : negotiated.error().to_string());
  return out;
}

inline EmulatedDevice connect_emulated_json(std::string_view profile_json) {
  auto profile = kivo_devsim::parse_profile(profile_json);
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.error());
  // No emulator is started for a profile that does not parse; the empty result converts to false.
  if (!profile) return {};
  return connect_emulated(std::move(profile).value());
}

// The name is appended to the profile directory as it stands, so it must include the file's
// extension.
inline EmulatedDevice connect_emulated_file(std::string_view profile_name) {
  auto profile = kivo_devsim::load_profile(devsim_profile(profile_name));
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.error());
  if (!profile) return {};
  return connect_emulated(std::move(profile).value());
}

// An in-process hand back-end with a fixed capability and scripted values;
// it records every SET.
class ScriptedHand final : public kivo_client::NativeHandBackend {
 public:
  explicit ScriptedHand(std::vector<kivo_client::CapabilityEntry> entries) {
    caps_.resources = std::move(entries);
    auto [tx, rx] = kivo::rt::mpsc::channel<std::uint16_t>(16);
    cancel_tx_.emplace(std::move(tx));
    // Nothing in this class reads from the receiver; as a member it lives as long as the hand
    // does.
    cancel_rx_.emplace(std::move(rx));
  }

  // Scripts what get returns for the path, replacing an earlier value, without adding to sets().
  void put(std::string path, Bytes value) {
    std::lock_guard l(m_);
    values_[std::move(path)] = std::move(value);
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads keep
  // setting.
  std::vector<std::pair<std::string, Bytes>> sets() const {
    std::lock_guard l(m_);
    return sets_;
  }
  // Changes only what is_connected reports; get and set answer as before.
  void set_connected(bool on) { connected_ = on; }

  kivo::Result<Bytes, kivo_client::ClientError> get(std::string_view path) override {
    std::lock_guard l(m_);
    auto it = values_.find(std::string(path));
    if (it == values_.end()) return kivo::err(kivo_client::ClientError::PathNotFound{std::string(path)});
    return it->second;
  }
  // Appends to the record and also stores the value, so a later get reads it back. After put("x",
  // {1}) and set("x", {2}), get("x") gives {2} and sets() holds one entry. The path and its access
  // are not checked against the capability.
  kivo::Result<kivo::Unit, kivo_client::ClientError> set(std::string_view path,
                                                         std::span<const std::uint8_t> value) override {
    std::lock_guard l(m_);
    sets_.emplace_back(std::string(path), Bytes(value.begin(), value.end()));
    values_[std::string(path)] = Bytes(value.begin(), value.end());
    return kivo::Unit{};
  }
  kivo::Result<Subscription, kivo_client::ClientError> subscribe(std::string_view) override {
    return kivo::err(kivo_client::ClientError::Unsupported{"scripted hand streams nothing"});
  }
  // Reports success and drops the bytes; they do not show up in sets().
  kivo::Result<kivo::Unit, kivo_client::ClientError> publish(std::string_view, std::span<const std::uint8_t>) override {
    return kivo::Unit{};
  }
  kivo::Result<kivo::Unit, kivo_client::ClientError> disconnect() override {
    connected_ = false;
    return kivo::Unit{};
  }
  bool is_connected() const override { return connected_; }
  // Needs no lock, as the map is filled in the constructor and not changed afterwards.
  const kivo_client::CapabilityMap& capabilities() const override { return caps_; }
  kivo_client::stream::CancelSender cancel_sender() const override { return *cancel_tx_; }
  kivo::Result<std::unique_ptr<kivo_client::RawPublisherObject>, kivo_client::ClientError> publish_raw(
      std::string_view) override {
    return kivo::err(kivo_client::ClientError::Unsupported{"scripted hand publishes nothing"});
  }
  kivo_client::AnyRef as_any() override { return kivo_client::AnyRef(*this); }

 private:
  // Guards values_ and sets_; mutable so that the const sets() can lock it. connected_ is atomic
  // and is used without it.
  mutable std::mutex m_;
  kivo_client::CapabilityMap caps_;
  std::map<std::string, Bytes> values_;
  std::vector<std::pair<std::string, Bytes>> sets_;
  std::atomic<bool> connected_{true};
  std::optional<kivo_client::stream::CancelSender> cancel_tx_;
  std::optional<kivo_client::stream::CancelReceiver> cancel_rx_;
};

inline kivo_client::CapabilityEntry entry(std::string path, std::uint8_t access, std::uint16_t schema_id = 0,
                                          bool internal = false,
                                          kivo_client::DataFormat format = kivo_client::DataFormat::Postcard) {
  kivo_client::CapabilityEntry e;
  e.path = std::move(path);
  e.access = access;
  e.schema_id = schema_id;
  e.internal = internal;
  e.data_format = format;
  return e;
}

// A client device in front of a ScriptedHand; `info` given, the device
// reports that device information.
inline std::shared_ptr<kivo_client::ClientDevice> hand_client(
    ScriptedHand*& hand, std::vector<kivo_client::CapabilityEntry> entries, std::string sn = "HANDSN0001",
    std::optional<kivo_client::device::DeviceInfo> info = std::nullopt) {
  auto backend = std::make_unique<ScriptedHand>(std::move(entries));
  // Taken before the unique_ptr is moved away below. The pointer does not own the hand, so it must
  // not be used once the back-end is destroyed.
  hand = backend.get();
  kivo_client::DeviceIdentity id;
  id.name = "hand";
  // The serial number comes from `sn` even when `info` is given, so a test that needs the two to
  // agree must pass matching values.
  id.serial_number = std::move(sn);
  id.device_info = std::move(info);
  return kivo_client::ClientDevice::create(kivo_client::DeviceBackend::native_hand(std::move(backend)), std::move(id));
}

}  // namespace kivo_sdk::testing
