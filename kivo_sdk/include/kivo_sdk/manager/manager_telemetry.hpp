// The telemetry the manager reports: connections opened and closed, and the
// per-device telemetry services started at registration and stopped at
// removal. The default is the SDK's telemetry (sdk_telemetry()); tests that
// script their own give a recorder or no_telemetry().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_client/device/options.hpp"

namespace kivo_sdk::device {
class KivoDevice;
}

namespace kivo_sdk::manager {

// Why a connection closed, as telemetry records it.
enum class DisconnectKind : std::uint8_t { Active = 0, Timeout = 1, Error = 2 };

// user initiated -> active, heartbeat timeout -> timeout, transport error
// and session invalid -> error.
DisconnectKind disconnect_kind(kivo_client::DisconnectReason reason) noexcept;
std::string_view to_string(DisconnectKind kind) noexcept;  // "active", "timeout", "error"

struct ConnectReport {
  std::string alias;
  std::string serial_number;
  std::uint8_t device_class = 0;
  std::string side;  // "left", "right" or empty
  std::string firmware_version;
  std::optional<std::uint8_t> device_mode;  // none: it could not be read
};

class ManagerTelemetry {
 public:
  virtual ~ManagerTelemetry() = default;
  // The device mode a connect report carries.
  virtual std::optional<std::uint8_t> read_device_mode(const device::KivoDevice& device) = 0;
  virtual void report_connect(const ConnectReport& report) = 0;
  // Acts on the first report of a device's connected session only.
  virtual void report_disconnect(const std::string& serial_number, DisconnectKind kind) = 0;
  // The connection context and telemetry source of a device newly
  // registered under `alias`.
  virtual void device_registered(const std::string& alias, const std::shared_ptr<const device::KivoDevice>& device) = 0;
  // Their end, by serial number.
  virtual void device_removed(const std::string& serial_number) = 0;
};

std::shared_ptr<ManagerTelemetry> no_telemetry();
// The SDK's telemetry: connection contexts, the device telemetry tasks and
// the close reports (nothing leaves the process while telemetry is off).
std::shared_ptr<ManagerTelemetry> sdk_telemetry();

}  // namespace kivo_sdk::manager
