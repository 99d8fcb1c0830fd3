/*
 * Decides what a watcher does once its device's bridge is gone. An accept function first claims
 * the context's shared flag, so that one event at a time is handled; then either the takeover or
 * the grace check runs and works through the step functions it is given. The takeover waits for a
 * time that grows with its rank, looks for a new bridge and only then disconnects and connects.
 * The flag must be claimed before either one runs, since both release it without checking who set
 * it.
 */
#include "takeover.hpp"

#include <algorithm>
#include <limits>

#include "kivo_client/zenoh/keys.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_sdk::manager {

using kivo_client::DisconnectReason;

std::string BridgeDownContext::key() const { return kivo_client::key_segment(serial_number); }

std::optional<std::uint32_t> parse_node_token_key(std::string_view key) {
  return kivo_client::zenoh_keys::parse_node_id(key);
}

std::uint32_t next_node_priority(const std::vector<std::uint32_t>& live) {
  std::uint32_t highest = 0;
  for (const auto n : live) highest = std::max(highest, n);
  if (highest == std::numeric_limits<std::uint32_t>::max()) return highest;
  return highest + 1;
}

// Takes the list by value because it sorts it. With priorities 5, 2, 3 and own 3 the sorted list
// is 2, 3, 5 and the rank is 1.
std::uint32_t takeover_rank(std::vector<std::uint32_t> priorities, std::uint32_t own) {
  std::sort(priorities.begin(), priorities.end());
  const auto it = std::find(priorities.begin(), priorities.end(), own);
  if (it == priorities.end()) return 0;
  return static_cast<std::uint32_t>(it - priorities.begin());
}

std::uint32_t takeover_jitter_ms(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The result lies between 0 and 499: 123456789 ns into a second gives 289.
  return static_cast<std::uint32_t>((nanos % 1'000'000'000) % 500);
}

std::chrono::milliseconds takeover_wait(std::uint64_t link_loss_ms, std::uint32_t rank, std::uint32_t jitter_ms) {
  // A link loss of 3000 ms, rank 2 and jitter 120 give 1000 + 3000 + 4000 + 120 = 8120 ms. The ULL
  // keeps the product in 64 bits, where a large rank cannot wrap it.
  return std::chrono::milliseconds(1000 + link_loss_ms + 2000ULL * rank + jitter_ms);
}

namespace {

bool same_device(const BridgeDownContext& ctx, std::string_view key_sn) { return key_sn == ctx.key(); }

}  // namespace

bool accept_bridge_down(const BridgeDownContext& ctx, std::string_view key_sn) {
  // Checked before the flag is touched, or an event for another device would set it and block this
  // one's.
  if (!same_device(ctx, key_sn)) return false;
  // The exchange tests and sets in one step, so of two threads arriving together just one gets
  // false and goes on.
  if (ctx.takeover_in_progress->exchange(true)) {
    KIVO_DEBUG(kLogTarget, "Takeover already in progress, skipping duplicate bridge-down event");
    return false;
  }
  return true;
}

bool accept_bridge_down_recheck(const BridgeDownContext& ctx, std::string_view key_sn) {
  if (!same_device(ctx, key_sn)) return false;
  if (ctx.takeover_in_progress->exchange(true)) return false;
  KIVO_WARN(kLogTarget, "[{}] Bridge down (sn={}), re-checking after grace period", ctx.alias, ctx.key());
  return true;
}

namespace {

TakeoverOutcome decide(const BridgeDownContext& ctx, const TakeoverSteps& steps) {
  const std::uint32_t rank = steps.query_rank();
  const auto wait = takeover_wait(ctx.link_loss_ms, rank, steps.jitter_ms());
  KIVO_INFO(kLogTarget, "[{}] Bridge down, priority={}, rank={}, waiting {}ms", ctx.alias, ctx.priority, rank,
            wait.count());
  steps.sleep(wait);
  // Asked only after the wait, so that a process with a lower rank has had time to start its
  // bridge.
  const bool new_bridge = steps.check_new_bridge();

  if (new_bridge) {
    KIVO_INFO(kLogTarget, "[{}] New bridge already exists, reconnecting via Zenoh", ctx.alias);
    auto disconnected = steps.disconnect(DisconnectReason::UserInitiated);
    if (!disconnected.ok()) {
      KIVO_ERROR(kLogTarget, "[{}] Failed to disconnect before bridge replacement: {}", ctx.alias,
                 disconnected.error().to_string());
      return TakeoverOutcome::NotReconnected;
    }
    if (!disconnected.value()) return TakeoverOutcome::NotReconnected;
    (void)steps.connect();
    return TakeoverOutcome::ReconnectedViaZenoh;
  }

  auto disconnected = steps.disconnect(DisconnectReason::UserInitiated);
  // A failed disconnect does not stop the takeover here, unlike in the branch above; a false
  // result does, because the alias then belongs to another instance.
  if (!disconnected.ok()) {
    KIVO_DEBUG(kLogTarget, "Disconnect before takeover: {}", disconnected.error().to_string());
  } else if (!disconnected.value()) {
    KIVO_INFO(kLogTarget, "[{}] Takeover skipped: alias re-bound", ctx.alias);
    return TakeoverOutcome::Skipped;
  }
  auto connected = steps.connect();
  if (!connected.ok()) {
    KIVO_WARN(kLogTarget, "[{}] Takeover failed: {}", ctx.alias, connected.error().to_string());
    return TakeoverOutcome::Failed;
  }
  KIVO_INFO(kLogTarget, "[{}] Takeover succeeded (priority={})", ctx.alias, ctx.priority);
  return TakeoverOutcome::TookOver;
}

}  // namespace

TakeoverOutcome bridge_down_takeover(const BridgeDownContext& ctx, const TakeoverSteps& steps) {
  // Clearing in a destructor covers every return of decide and also a step that throws.
  struct ClearFlag {
    const BridgeDownContext& ctx;
    ~ClearFlag() { ctx.takeover_in_progress->store(false); }
  } clear{ctx};
  return decide(ctx, steps);
}

GraceOutcome bridge_down_grace_check(const BridgeDownContext& ctx, const GraceSteps& steps) {
  steps.sleep(kGracePeriod);
  if (steps.check_alive()) {
    KIVO_INFO(kLogTarget, "[{}] @alive returned within grace period; keeping connection", ctx.alias);
    ctx.takeover_in_progress->store(false);
    return GraceOutcome::Kept;
  }
  KIVO_WARN(kLogTarget, "[{}] Bridge still down, disconnecting", ctx.alias);
  auto disconnected = steps.disconnect(DisconnectReason::HeartbeatTimeout);
  if (!disconnected.ok()) {
    KIVO_WARN(kLogTarget, "[{}] Disconnect on bridge-down failed: {}", ctx.alias, disconnected.error().to_string());
    ctx.takeover_in_progress->store(false);
    return GraceOutcome::DisconnectFailed;
  }
  // With the flag still set, accept_bridge_down_recheck turns down further events for this
  // context.
  return GraceOutcome::Disconnected;
}

}  // namespace kivo_sdk::manager
