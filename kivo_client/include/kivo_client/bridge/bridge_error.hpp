// Why a bridge did not start.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kivo_client::bridge {

struct BridgeError {
  enum class Kind : std::uint8_t { Zenoh, Device };
  Kind kind = Kind::Device;
  std::string message;

  static BridgeError zenoh(std::string m) { return {Kind::Zenoh, std::move(m)}; }
  static BridgeError device(std::string m) { return {Kind::Device, std::move(m)}; }
  // "Zenoh error: <message>" or "Device error: <message>".
  std::string to_string() const;
  bool operator==(const BridgeError&) const = default;
};

}  // namespace kivo_client::bridge
