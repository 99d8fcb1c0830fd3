// The bridge-down side of device sharing: what a watcher does when the
// bridge's @alive token of its device disappears. A bridge watcher ranks this
// process among the device's live @node tokens, waits its turn and then either
// reconnects through a bridge that another process started meanwhile or
// reconnects by serial number itself, which makes this process the device's
// new owner. A disconnect-only watcher re-checks @alive after a grace period
// and disconnects when the device stays gone. The steps that talk to Zenoh or
// to the manager are functions, so that the decisions can be driven by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::manager {

// The shared state of one watcher, copied into the threads its down callback
// starts.
struct BridgeDownContext {
  std::string serial_number;  // as registered
  std::string alias;
  std::shared_ptr<std::atomic<bool>> takeover_in_progress = std::make_shared<std::atomic<bool>>(false);
  kivo_client::SharedDevice device;  // the instance the disconnects expect
  std::uint64_t link_loss_ms = 0;
  std::uint32_t priority = 1;

  // The serial number as the device's keys write it.
  std::string key() const;
};

// The priority of a node-token key "kivo/<sn>/@node/<n>": exactly four
// segments, "kivo" first, "@node" third, and a fourth that is an unsigned
// 32-bit decimal (digits, one optional leading '+'); none for any other key.
std::optional<std::uint32_t> parse_node_token_key(std::string_view key);

// The priority a new node token takes: 1 + the highest live one (1 when none
// lives). At the top of the range it stays 4294967295, sharing the number
// (and so the rank) of the highest token instead of wrapping to 0 below
// every older token.
std::uint32_t next_node_priority(const std::vector<std::uint32_t>& live);

// The 0-based position of `own` among the sorted priorities (its first equal
// entry); 0 when it is not among them.
std::uint32_t takeover_rank(std::vector<std::uint32_t> priorities, std::uint32_t own);
// The sub-second part of `now` in nanoseconds modulo 500 (0 before 1970).
std::uint32_t takeover_jitter_ms(std::chrono::system_clock::time_point now);
// 1000 ms + the link's loss time + 2000 ms per rank + the jitter.
std::chrono::milliseconds takeover_wait(std::uint64_t link_loss_ms, std::uint32_t rank, std::uint32_t jitter_ms);

// Whether a Delete of the @alive key of device `key_sn` starts a takeover
// (bridge watcher) or a grace check (disconnect-only watcher): the device
// must be the watcher's, and the flag must not be set already (it is set
// now). A bridge watcher logs a skipped duplicate at debug level; the
// disconnect-only watcher skips silently and logs the accepted event.
bool accept_bridge_down(const BridgeDownContext& ctx, std::string_view key_sn);
bool accept_bridge_down_recheck(const BridgeDownContext& ctx, std::string_view key_sn);

struct TakeoverSteps {
  std::function<std::uint32_t()> query_rank;
  std::function<std::uint32_t()> jitter_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> check_new_bridge;
  // The manager's disconnect of the context's alias and instance: true when
  // it disconnected, false when the alias names another instance.
  std::function<kivo::Result<bool, SdkError>(kivo_client::DisconnectReason)> disconnect;
  // The manager's connect by the context's serial number with default options.
  std::function<kivo::Result<kivo::Unit, SdkError>()> connect;
};

enum class TakeoverOutcome : std::uint8_t {
  ReconnectedViaZenoh,  // another process had started a bridge
  TookOver,             // this process reconnected by serial number
  Skipped,              // the alias names another instance now
  Failed,               // the reconnect failed
  NotReconnected,       // a new bridge existed but the disconnect failed or removed nothing
};

// The takeover after an accepted bridge-down event; clears the flag in every
// outcome.
TakeoverOutcome bridge_down_takeover(const BridgeDownContext& ctx, const TakeoverSteps& steps);

struct GraceSteps {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> check_alive;
  std::function<kivo::Result<bool, SdkError>(kivo_client::DisconnectReason)> disconnect;
};

enum class GraceOutcome : std::uint8_t { Kept, Disconnected, DisconnectFailed };

// The grace check after an accepted bridge-down event of a disconnect-only
// watcher: the flag is cleared when the device came back or the disconnect
// failed, and stays set after a disconnect.
GraceOutcome bridge_down_grace_check(const BridgeDownContext& ctx, const GraceSteps& steps);

inline constexpr std::chrono::seconds kGracePeriod{2};

}  // namespace kivo_sdk::manager
