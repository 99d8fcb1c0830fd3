// The SDK's telemetry behind the manager: a registered device gets its
// connection context, then its device telemetry tasks; a close is reported
// once per connection; a removed device's context goes.
#include "kivo_sdk/device_telemetry/connection_context.hpp"
#include "kivo_sdk/device_telemetry/device_tasks.hpp"
#include "kivo_sdk/manager/manager_telemetry.hpp"
#include "kivo_sdk/telemetry/connection.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_sdk/telemetry/state.hpp"

namespace kivo_sdk::manager {

namespace {

telemetry::DisconnectKind telemetry_kind(DisconnectKind kind) noexcept {
  switch (kind) {
    case DisconnectKind::Active: return telemetry::DisconnectKind::Active;
    case DisconnectKind::Timeout: return telemetry::DisconnectKind::Timeout;
    case DisconnectKind::Error: return telemetry::DisconnectKind::Error;
  }
  return telemetry::DisconnectKind::Error;
}

// A process with telemetry switched off reads, stores and reports nothing.
class SdkTelemetry final : public ManagerTelemetry {
 public:
  std::optional<std::uint8_t> read_device_mode(const device::KivoDevice& device) override {
    if (telemetry::switched_off()) return std::nullopt;
    return device_telemetry::read_device_mode(device);
  }
  void report_connect(const ConnectReport& r) override {
    if (telemetry::switched_off()) return;
    telemetry::report_connect(r.alias, r.serial_number, r.device_class, r.side, r.firmware_version, r.device_mode);
  }
  void report_disconnect(const std::string& serial_number, DisconnectKind kind) override {
    (void)telemetry::report_disconnect(serial_number, telemetry_kind(kind));
  }
  void device_registered(const std::string& alias, const std::shared_ptr<const device::KivoDevice>& device) override {
    if (telemetry::switched_off()) return;
    device_telemetry::build_connection_context(alias, *device);
    device_telemetry::start(device);
  }
  void device_removed(const std::string& serial_number) override { telemetry::context::remove(serial_number); }
};

}  // namespace

std::shared_ptr<ManagerTelemetry> sdk_telemetry() {
  static const auto telemetry = std::make_shared<SdkTelemetry>();
  return telemetry;
}

}  // namespace kivo_sdk::manager
