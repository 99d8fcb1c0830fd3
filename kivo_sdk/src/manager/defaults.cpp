// The services a manager has when nobody provides them: no hand driver, no
// telemetry; and the sharing that shares nothing, for tests.
#include "kivo_sdk/manager/device_sharing.hpp"
#include "kivo_sdk/manager/manager_telemetry.hpp"
#include "kivo_sdk/manager/native_hand_driver.hpp"

namespace kivo_sdk::manager {

namespace {

// Listing succeeds with an empty list while opening fails. A scan therefore just finds no hands
// and logs no warning, and a request to open one still gets an error text that the caller can pass
// on.
class NoDriver final : public NativeHandDriver {
 public:
  DriverResult<std::vector<NativeHandListing>> list_hands() override { return std::vector<NativeHandListing>{}; }
  DriverResult<std::unique_ptr<NativeHandSession>> open_hand(const std::optional<std::string>&) override {
    return kivo::err(std::string("no first-generation hand driver in this build"));
  }
  DriverResult<std::vector<TactileGloveListing>> list_tactile_gloves() override {
    return std::vector<TactileGloveListing>{};
  }
  DriverResult<std::unique_ptr<TactileSession>> open_tactile_glove(const TactileGloveListing&) override {
    return kivo::err(std::string("no first-generation hand driver in this build"));
  }
  std::unique_ptr<kivo_client::NativeHandBackend> make_backend(std::unique_ptr<NativeHandSession>,
                                                               std::unique_ptr<TactileSession>,
                                                               const std::string&) override {
    // connect_native_hand takes a null back-end as a failed open. With this driver it does not get
    // that far, since open_hand has failed before.
    return nullptr;
  }
};

// Each start returns nullopt, which the manager reads as "nothing was started". declare_node_token
// then falls back to priority 1, and no bridge, token or watcher entry is stored for the alias.
class NoSharing final : public DeviceSharing {
 public:
  std::optional<NodeTokenStart> start_node_token(const kivo_client::SharedDevice&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<BridgeStart> start_bridge(const std::string&, const kivo_client::SharedDevice&) override {
    return std::nullopt;
  }
  std::optional<TaskHandle> start_bridge_watcher(const WatchedDevice&, std::uint32_t, std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<TaskHandle> start_disconnect_watcher(const WatchedDevice&) override { return std::nullopt; }
};

// An absent device mode means it was not read, so a connect report is still built and then dropped
// by report_connect.
class NoTelemetry final : public ManagerTelemetry {
 public:
  std::optional<std::uint8_t> read_device_mode(const device::KivoDevice&) override { return std::nullopt; }
  void report_connect(const ConnectReport&) override {}
  void report_disconnect(const std::string&, DisconnectKind) override {}
  void device_registered(const std::string&, const std::shared_ptr<const device::KivoDevice>&) override {}
  void device_removed(const std::string&) override {}
};

}  // namespace

std::shared_ptr<NativeHandDriver> no_native_hand_driver() {
  // The function-local static is built once, on the first call and thread-safely. Its class has no
  // state, so all managers can share the one instance.
  static const auto driver = std::make_shared<NoDriver>();
  return driver;
}

std::shared_ptr<DeviceSharing> no_device_sharing() {
  static const auto sharing = std::make_shared<NoSharing>();
  return sharing;
}

std::shared_ptr<ManagerTelemetry> no_telemetry() {
  static const auto telemetry = std::make_shared<NoTelemetry>();
  return telemetry;
}

// Reasons other than the two named ones count as errors, TransportError for example. A reason
// added to the enum later lands there too unless it gets its own case.
DisconnectKind disconnect_kind(kivo_client::DisconnectReason reason) noexcept {
  switch (reason) {
    case kivo_client::DisconnectReason::UserInitiated: return DisconnectKind::Active;
    case kivo_client::DisconnectReason::HeartbeatTimeout: return DisconnectKind::Timeout;
    default: return DisconnectKind::Error;
  }
}

std::string_view to_string(DisconnectKind kind) noexcept {
  switch (kind) {
    case DisconnectKind::Active: return "active";
    case DisconnectKind::Timeout: return "timeout";
    case DisconnectKind::Error: return "error";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new kind has no text.
  return "error";
}

}  // namespace kivo_sdk::manager
