// SyncWindow: how well the log times of the recorded channels line up. It
// keeps the latest message of every slot (one slot per channel) and emits the
// group once every slot holds one, or once its oldest entry has waited longer
// than twice the tolerance; the spread between the newest and the oldest log
// time of the group is its offset.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo_recording {

using SyncPayload = std::vector<std::uint8_t>;

struct SyncedWindow {
  // One element per slot; empty where the slot had no entry.
  std::vector<std::optional<SyncPayload>> slots;
  // Newest minus oldest log time of the entries, in ns.
  std::uint64_t offset_ns = 0;
};

class SyncWindow {
 public:
  // `tolerance_ms` is converted to ns saturating (negative or NaN gives 0).
  SyncWindow(std::uint64_t num_channels, double tolerance_ms);

  // Keeps (log time, payload) for the slot, replacing what it held; emits the
  // window once every slot holds an entry. An out-of-range slot is logged and
  // left out.
  std::optional<SyncedWindow> push(std::uint16_t slot, std::uint64_t log_time_ns, SyncPayload payload);
  // Emits the window when its oldest entry is more than the timeout older
  // than `now_ns` (a log time in the future counts as age 0).
  std::optional<SyncedWindow> check_timeout(std::uint64_t now_ns);
  // Emits what the window holds and leaves it empty; nothing when empty.
  std::optional<SyncedWindow> take();

  std::uint64_t num_channels() const noexcept { return num_channels_; }
  std::uint64_t tolerance_ns() const noexcept { return tolerance_ns_; }
  std::uint64_t timeout_ns() const noexcept { return timeout_ns_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::uint16_t, std::pair<std::uint64_t, SyncPayload>> entries_;
  std::uint64_t tolerance_ns_;
  std::uint64_t num_channels_;
  std::uint64_t timeout_ns_;
};

}  // namespace kivo_recording
