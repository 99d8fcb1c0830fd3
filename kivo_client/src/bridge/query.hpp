// The query side of a device bridge: the queryable callback that queues the
// arriving queries without waiting, and the query task that answers them.
// Log target "kivo_client::zenoh::bridge::query".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_client/bridge/shutdown_signal.hpp"
#include "kivo_client/capability/entry.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/zenoh/bridge_pages.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo_client::bridge::query {

// Each of the three queues holds at most this many queries.
inline constexpr std::size_t kQueueCapacity = 64;
// Device GETs in flight at once.
inline constexpr std::size_t kMaxGetsInFlight = 4;
// A GET query that has waited longer than this when taken is answered busy.
inline constexpr kivo::rt::Duration kMaxQueryAge = std::chrono::seconds(1);

// The reply texts.
inline constexpr std::string_view kExactPathOnly = "unsupported: bridge queries require an exact resource path";
inline constexpr std::string_view kUnsupportedCapabilityQuery = "unsupported capability query";
inline constexpr std::string_view kUnknownResource = "not_found: unknown bridge resource";
inline constexpr std::string_view kDirectOnly =
    "direct_only: device is already controlled by another process. Only one writer allowed \xE2\x80\x94 close that "
    "process and reconnect to take over.";
inline constexpr std::string_view kNotReadable = "unsupported: resource is not readable";
inline constexpr std::string_view kBusy = "busy: device is busy; try again later";
inline constexpr std::string_view kRequestFailed = "device_error: request failed";
inline constexpr std::string_view kDisconnected = "device_error:Disconnected";

// One queued query and when it arrived.
struct BridgeQuery {
  kivo::zenoh::Query query;
  kivo::rt::Instant received_at;
};

using QuerySender = kivo::rt::mpsc::Sender<BridgeQuery>;
using QueryReceiver = kivo::rt::mpsc::Receiver<BridgeQuery>;
using RejectSender = kivo::rt::mpsc::Sender<kivo::zenoh::Query>;
using RejectReceiver = kivo::rt::mpsc::Receiver<kivo::zenoh::Query>;

// Offers the query to its own queue, else to the rejection queue, never
// waiting; when both refuse it the query is dropped unanswered.
void on_query(const QuerySender& own, const RejectSender& reject, const kivo::zenoh::Query& q);

// Hashes resource paths with a seed drawn once per process, so that a remote
// peer cannot predict which paths collide.
struct SeededHash {
  std::size_t operator()(std::string_view text) const noexcept;
};
using PathMap = std::unordered_map<std::string, CapabilityEntry, SeededHash, std::equal_to<>>;

// What the start builds and the query task owns.
struct BridgeState {
  std::vector<kivo::zenoh::Queryable> queryables;
  std::string prefix;  // "kivo/<sn>/"
  CapabilityPages pages;
  QueryReceiver gets;
  QueryReceiver capability;
  RejectReceiver rejected;
  PathMap paths;
};

// The query task: answers queries until the shutdown signal is set, then
// undeclares the queryables, answers every queued query "device_error:Disconnected"
// and waits for the GETs in flight.
kivo::rt::Task<void> run(BridgeState state, SharedDevice device, ShutdownSignal::Receiver shutdown);

}  // namespace kivo_client::bridge::query
