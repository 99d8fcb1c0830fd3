/*
 * Collects the latest payload of each channel slot and releases them together, either when push()
 * has filled the last slot or when check_timeout() finds the oldest entry too old. Both go through
 * take(), which empties the window for the next round.
 */
#include "kivo_recording/sync/sync_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace {

std::uint64_t saturating_ns(double ms) noexcept {
  const double ns = ms * 1'000'000.0;
  // Written as a negation so that NaN also ends here; casting it to an integer would be undefined.
  if (!(ns > 0.0)) return 0;
  // The constant is 2^64, the first value the cast below cannot represent.
  if (ns >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

std::uint64_t saturating_double(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : v * 2;
}

}  // namespace

// A tolerance of 10 ms gives 10,000,000 ns and a timeout of 20,000,000 ns. The timeout is computed
// from tolerance_ns_, which must therefore be declared before it.
SyncWindow::SyncWindow(std::uint64_t num_channels, double tolerance_ms)
    : tolerance_ns_(saturating_ns(tolerance_ms)),
      num_channels_(num_channels),
      timeout_ns_(saturating_double(tolerance_ns_)) {}

std::optional<SyncedWindow> SyncWindow::push(std::uint16_t slot, std::uint64_t log_time_ns, SyncPayload payload) {
  if (slot >= num_channels_) {
    KIVO_WARN(log_target::kSync, "sync window received out-of-range channel id channel_id={} num_channels={}", slot,
              num_channels_);
    return std::nullopt;
  }
  // A second message for a slot replaces the first and does not bring the window nearer to full.
  entries_.insert_or_assign(slot, std::pair{log_time_ns, std::move(payload)});
  if (entries_.size() >= num_channels_) return take();
  return std::nullopt;
}

std::optional<SyncedWindow> SyncWindow::check_timeout(std::uint64_t now_ns) {
  if (entries_.empty()) return std::nullopt;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [slot, entry] : entries_) oldest = std::min(oldest, entry.first);
  // An entry stamped later than now_ns counts as age 0 instead of wrapping to a huge age.
  const std::uint64_t age = now_ns > oldest ? now_ns - oldest : 0;
  if (age > timeout_ns_) return take();
  return std::nullopt;
}

std::optional<SyncedWindow> SyncWindow::take() {
  if (entries_.empty()) return std::nullopt;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t newest = 0;
  for (const auto& [slot, entry] : entries_) {
    oldest = std::min(oldest, entry.first);
    newest = std::max(newest, entry.first);
  }
  SyncedWindow out;
  out.slots.resize(static_cast<std::size_t>(num_channels_));
  // After a timeout some slots may have no entry; they keep their default value. push() has
  // already checked that slot is in range.
  for (auto& [slot, entry] : entries_) out.slots[slot] = std::move(entry.second);
  out.offset_ns = newest - oldest;
  entries_.clear();
  return out;
}

}  // namespace kivo_recording
