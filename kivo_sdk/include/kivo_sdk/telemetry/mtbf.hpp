// The health of each device that reports fault-code frames, kept by serial
// number for the connection that the device's fault-frame task serves: the
// power-on times of its frames and whether faults are active. The task
// updates it frame by frame and reports each rising fault edge; the
// disconnect report takes it out and makes the closing report from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_sdk/telemetry/events.hpp"

namespace kivo_sdk::telemetry::mtbf {

enum class FaultState : std::uint8_t { Healthy = 0, FaultsActive = 1, NoFrameYet = 2 };

struct MtbfState {
  std::uint64_t connection_number = 0;
  std::uint32_t first_power_on_s = 0;  // of the first frame
  std::uint32_t power_on_s = 0;        // the rest of the latest frame
  std::uint32_t power_on_total_s = 0;
  std::uint32_t last_fall_s = 0;
  FaultState fault_state = FaultState::NoFrameYet;
  std::uint8_t domain = 0;  // error-code domain: 0x11 glove, 0x01 hand2
};

// What a fault-code frame says of the device's health.
struct FrameFacts {
  std::uint32_t power_on_total_s = 0;
  std::uint32_t power_on_s = 0;
  std::uint32_t fault_free_sec = 0;
  std::uint32_t last_fall_s = 0;
  bool fault_rising = false;
};

// A fresh state (no frame yet) for connection `n` of `serial`, unless the
// registry holds one of connection n or a later one.
void attach(std::string_view serial, std::uint64_t n, std::uint8_t domain);
// Removes the state of `serial` when it belongs to connection `n`.
void detach(std::string_view serial, std::uint64_t n);

// One frame of connection `n`, with the frame's reportable codes (their
// texts, in frame order): updates the state and gives the report of a rising
// edge with reportable codes. Nothing changes, and there is no report, when
// the registry holds no state of connection n for `serial`.
std::optional<MtbfReport> apply_frame(std::string_view serial, std::uint64_t n, const FrameFacts& frame,
                                      std::vector<std::string> reportable);

// Takes the state of `serial` out of the registry.
std::optional<MtbfState> take(std::string_view serial);
// A copy of the state of `serial`, left in place.
std::optional<MtbfState> peek(std::string_view serial);

// The report a connection closes with: only for a healthy state, with no
// codes, the seconds since the later of the first power-on and the last
// fault's end (0 when that lies ahead) and the total minutes powered on.
std::optional<MtbfReport> closing_report(const MtbfState& state);

}  // namespace kivo_sdk::telemetry::mtbf
