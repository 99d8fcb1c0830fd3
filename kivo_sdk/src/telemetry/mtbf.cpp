/*
 * Tracks power-on time and fault state for each device serial and turns them into reports. A
 * connection attaches its serial, feeds frames through apply_frame, and leaves through detach or
 * take; closing_report works on a state copy and needs no lock. The connection number keeps an
 * older connection from touching the state of a newer one. Reports and states are returned by
 * value, so callers can emit them after the registry lock is released.
 */
#include "kivo_sdk/telemetry/mtbf.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace kivo_sdk::telemetry::mtbf {

namespace {

// Held only while one state changes: never across an emission.
struct Registry {
  std::mutex m;
  std::map<std::string, MtbfState, std::less<>> by_serial;
};

Registry& registry() {
  static Registry* r = new Registry;  // used by device tasks that may outlive static destruction
  return *r;
}

}  // namespace

void attach(std::string_view serial, std::uint64_t n, std::uint8_t domain) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.by_serial.find(serial);
  // With connection 5 stored, an attach for 4 or 5 changes nothing, while 6 replaces the state and
  // drops the facts of the old frames.
  if (it != r.by_serial.end() && it->second.connection_number >= n) return;
  MtbfState fresh;
  fresh.connection_number = n;
  fresh.domain = domain;
  if (it == r.by_serial.end()) r.by_serial.emplace(std::string(serial), fresh);
  else it->second = fresh;
}

void detach(std::string_view serial, std::uint64_t n) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  // A late detach from an older connection finds another number here and leaves the newer state in
  // place.
  if (auto it = r.by_serial.find(serial); it != r.by_serial.end() && it->second.connection_number == n)
    r.by_serial.erase(it);
}

std::optional<MtbfReport> apply_frame(std::string_view serial, std::uint64_t n, const FrameFacts& frame,
                                      std::vector<std::string> reportable) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.by_serial.find(serial);
  if (it == r.by_serial.end() || it->second.connection_number != n) return std::nullopt;
  MtbfState& s = it->second;
  // This test has to come before fault_state is set below, which ends NoFrameYet and so fixes the
  // starting point at the first frame.
  if (s.fault_state == FaultState::NoFrameYet) s.first_power_on_s = frame.power_on_s;
  s.power_on_s = frame.power_on_s;
  s.power_on_total_s = frame.power_on_total_s;
  s.last_fall_s = frame.last_fall_s;
  s.fault_state = reportable.empty() ? FaultState::Healthy : FaultState::FaultsActive;
  // The state is already updated here: a frame without a rising fault yields no report but still
  // counts for the closing one.
  if (reportable.empty() || !frame.fault_rising) return std::nullopt;
  return MtbfReport{std::move(reportable), frame.fault_free_sec, frame.power_on_total_s / 60};
}

std::optional<MtbfState> take(std::string_view serial) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.by_serial.find(serial);
  if (it == r.by_serial.end()) return std::nullopt;
  MtbfState out = it->second;
  r.by_serial.erase(it);
  return out;
}

std::optional<MtbfState> peek(std::string_view serial) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.by_serial.find(serial);
  if (it == r.by_serial.end()) return std::nullopt;
  return it->second;
}

std::optional<MtbfReport> closing_report(const MtbfState& state) {
  if (state.fault_state != FaultState::Healthy) return std::nullopt;
  // The healthy stretch starts at the later of the first frame and the last fall: first 100, fall
  // 400 and power-on 1000 give 600.
  const std::uint32_t since = std::max(state.first_power_on_s, state.last_fall_s);
  // The values are unsigned, so the comparison keeps a counter that went back from wrapping:
  // power-on 300 with a start of 400 gives 0.
  const std::uint32_t healthy = state.power_on_s > since ? state.power_on_s - since : 0;
  return MtbfReport{{}, healthy, state.power_on_total_s / 60};
}

}  // namespace kivo_sdk::telemetry::mtbf
