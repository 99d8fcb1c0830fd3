// Session state of a native link, shared by the connection, its background
// tasks and every ProtocolClient taken from it; and what DISCOVER taught us
// about the device.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "kivo_core/protocol/bodies.hpp"

namespace kivo_client::device {

enum class SessionPhase : std::uint8_t {
  Idle = 0,
  Discovered = 1,
  Established = 2,
  Disconnecting = 3,
};

// The parsed DISCOVER response: its prefix and its body.
struct DiscoverInfo {
  std::uint16_t status = 0;
  std::uint8_t protocol_version = 0;
  kivo_core::proto::DiscoverRespBody body{};
};

struct SessionState {
  std::uint64_t established_at_ms = 0;  // wall clock of the successful HELLO
  std::uint32_t session_id = 0;         // 0: no session
  std::optional<DiscoverInfo> discover_info;
  std::uint16_t heartbeat_interval_ms = 1000;  // as confirmed by the device
  SessionPhase state = SessionPhase::Idle;
  std::uint8_t session_timeout_count = 3;  // as confirmed by the device

  // Back to no session: Idle, id 0, no DISCOVER record, no start time.
  void reset() noexcept {
    state = SessionPhase::Idle;
    session_id = 0;
    discover_info.reset();
    established_at_ms = 0;
  }
};

// SessionState behind a reader-writer lock, held only for short reads and
// writes (never across a wait).
class SessionCell {
 public:
  SessionState read() const {
    std::shared_lock lk(m_);
    return s_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(m_);
    return std::forward<F>(f)(static_cast<const SessionState&>(s_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lk(m_);
    return std::forward<F>(f)(s_);
  }

 private:
  mutable std::shared_mutex m_;
  SessionState s_;
};

// What the connection learned from DISCOVER.
struct DeviceInfo {
  std::string serial_number;
  std::string firmware_version;  // "major.minor.patch"
  std::string protocol = "kivo-proto";
  std::optional<std::string> ip_address;  // absent when the device reported 0.0.0.0
  std::uint16_t model = 0;
  std::uint16_t port = 0;
  bool operator==(const DeviceInfo&) const = default;
};

DeviceInfo device_info_from(const kivo_core::proto::DiscoverRespBody& body);

}  // namespace kivo_client::device
