// What the flash-log export needs of a device: its serial number and the raw
// GET and SET of a parameter by its dotted path (the device sees every '.' as
// '/'). The device handle offers these; ClientDeviceAccess serves them from a
// device client's handle directly.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_client {
class ClientDevice;
}

namespace kivo_sdk::flashlog {

class DeviceAccess {
 public:
  virtual ~DeviceAccess() = default;
  virtual std::string serial_number() const = 0;
  // The payload bytes as the device sent them.
  virtual kivo::Result<std::vector<std::uint8_t>, SdkError> get_raw(std::string_view path) = 0;
  // The bytes are sent as they are.
  virtual kivo::Result<kivo::Unit, SdkError> set_raw(std::string_view path, std::span<const std::uint8_t> bytes) = 0;
};

// A device client's handle: a path the device does not offer gives
// PathNotFound with the caller's (dotted) path; other client errors as
// SdkError::from_client_error makes them.
class ClientDeviceAccess final : public DeviceAccess {
 public:
  explicit ClientDeviceAccess(std::shared_ptr<const kivo_client::ClientDevice> device);

  std::string serial_number() const override;
  kivo::Result<std::vector<std::uint8_t>, SdkError> get_raw(std::string_view path) override;
  kivo::Result<kivo::Unit, SdkError> set_raw(std::string_view path, std::span<const std::uint8_t> bytes) override;

 private:
  std::shared_ptr<const kivo_client::ClientDevice> device_;
};

}  // namespace kivo_sdk::flashlog
