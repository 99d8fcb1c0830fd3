/*
 * Brings up the bridge that serves one device over a Zenoh session. Control passes from spawn,
 * which opens a session, to spawn_on, which takes the snapshot on the blocking pool, then to run,
 * which races start against cancellation. Under a process-wide lock, start declares queryables,
 * publishers and a liveliness token, then launches the query task and the main task. It returns a
 * bridge only after the main task reports ready. One shutdown signal links both tasks and the
 * returned bridge.
 */
#include "kivo_client/bridge/device_bridge.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_client/zenoh/bridge_pages.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/sync.hpp"
#include "query.hpp"
#include "start_lock.hpp"
#include "subscriptions.hpp"

namespace kivo_client::bridge {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

namespace detail {
// The function-local static is built on first use and shared by every caller, so bridge starts in
// the process run one at a time.
const rt::Mutex<kivo::Unit>& bridge_start_lock() {
  static const rt::Mutex<kivo::Unit> lock;
  return lock;
}
}  // namespace detail

namespace {

using StartResult = kivo::Result<DeviceBridge, BridgeError>;

// Yields after this many declared publishers so that one start does not hold a worker for long.
constexpr std::size_t kPublishersPerTurn = 16;

// Stops the launched tasks of a start that does not complete.
struct StopUnlessStarted {
  ShutdownSignal signal;
  bool started = false;
  // Runs however the start ends: on an error return, on an exception, or when the suspended
  // coroutine is destroyed.
  ~StopUnlessStarted() {
    if (!started) signal.stop();
  }
};

rt::Task<kivo::Result<kivo::Unit, BridgeError>> await_ready(rt::oneshot::Receiver<subscriptions::Readiness> rx) {
  auto recv = rx.recv();
  auto report = co_await recv;
  // If the sender goes away without a report, the wait ends with an error instead of lasting
  // forever.
  if (!report.ok()) co_return kivo::err(BridgeError::Device{"Bridge readiness: channel closed"});
  co_return std::move(report).value();
}

}  // namespace

// Runs synchronously on the calling thread, which is why spawn_on puts it on the blocking pool.
std::vector<std::uint8_t> DeviceBridge::take_snapshot(const ClientDevice& device) {
  const auto resources = device.resources();
  std::vector<std::string> node_paths;
  {
    const auto map = device.capabilities();
    node_paths.reserve(map.nodes.size());
    for (const auto& [id, node] : map.nodes) node_paths.push_back(node.path);
  }
  const auto info = device.device_info();
  // Without device info the model is 0 and the version empty. The version view points into info,
  // which outlives the call.
  return encode_bridge_snapshot(resources, node_paths, info ? info->model : 0,
                                info ? std::string_view(info->firmware_version) : std::string_view(),
                                device.serial_number());
}

rt::Task<StartResult> DeviceBridge::start(std::vector<std::uint8_t> snapshot, SharedDevice device,
                                          SharedSession session) {
  auto lock = detail::bridge_start_lock().lock();
  // The guard lives in the coroutine frame, so the lock is held across every wait below and
  // released on any exit.
  auto guard = co_await lock;
  const std::string serial = key_segment(device->serial_number());
  const auto resources = device->resources();
  ShutdownSignal shutdown;
  const auto zenoh_error = [](const auto& e) { return BridgeError{BridgeError::Zenoh{e.message}}; };

  // Encoded before anything is declared, so a snapshot that can't be paged fails without touching
  // the session.
  auto pages = KIVO_CO_TRY(encode_bridge_capability_pages(std::move(snapshot)).map_err([](std::string m) {
    return BridgeError{BridgeError::Device{std::move(m)}};
  }));
  // For a serial segment "abc" this is "kivo/abc/". The query task strips it from a key to get the
  // resource path.
  const std::string prefix = fmt::format("kivo/{}/", serial);

  // The callbacks never wait on these bounded queues: a query that finds its own queue full moves
  // to the rejection queue, where the query task answers it as busy.
  auto [get_tx, get_rx] = rt::mpsc::channel<query::BridgeQuery>(query::kQueueCapacity);
  auto [cap_tx, cap_rx] = rt::mpsc::channel<query::BridgeQuery>(query::kQueueCapacity);
  auto [rej_tx, rej_rx] = rt::mpsc::channel<zn::Query>(query::kQueueCapacity);
  std::vector<zn::Queryable> queryables;
  {
    // The block ends the local sender, leaving only the callback's copy, so the queue closes once
    // the queryable is gone.
    query::QuerySender own = std::move(get_tx);
    query::RejectSender reject = rej_tx;
    auto declared = session->declare_queryable(prefix + "**",
                                               [own, reject](const zn::Query& q) { query::on_query(own, reject, q); });
    auto queryable = KIVO_CO_TRY(std::move(declared).map_err(zenoh_error));
    queryables.push_back(std::move(queryable));
  }
  {
    query::QuerySender own = std::move(cap_tx);
    query::RejectSender reject = rej_tx;
    // Zenoh wildcards do not match a chunk that starts with "@", so "**" above does not cover this
    // key and it needs its own queryable.
    auto declared = session->declare_queryable(prefix + "@capability",
                                               [own, reject](const zn::Query& q) { query::on_query(own, reject, q); });
    auto queryable = KIVO_CO_TRY(std::move(declared).map_err(zenoh_error));
    queryables.push_back(std::move(queryable));
  }
  query::PathMap paths;
  // If two resources share a path, emplace keeps the first.
  for (const auto& entry : resources) paths.emplace(entry.path, entry);
  { auto dropped = std::move(rej_tx); }

  rt::Notify notifier;
  std::vector<subscriptions::BridgedResource> bridged;
  for (const auto& entry : resources) {
    // Resources without subscription get no publisher but stay in the path map, so they can still
    // be queried.
    if (!entry.can_sub()) continue;
    const std::string key = zenoh_keys::resource(serial, entry.path);
    // Express messages are sent without waiting to be batched, which favours latency over
    // throughput.
    auto publisher =
        KIVO_CO_TRY(session->declare_publisher(key, zn::PublisherOptions{.express = true}).map_err(zenoh_error));
    auto shared_publisher = std::make_shared<zn::Publisher>(std::move(publisher));
    // Starts as true, so the first look at the flag sees a change even if no matching event has
    // arrived.
    auto changed = std::make_shared<std::atomic<bool>>(true);
    auto declared_listener =
        shared_publisher->declare_matching_listener([changed, notifier](const zn::MatchingStatus&) {
          // The flag is set before the wake-up, so the woken task finds it.
          changed->store(true);
          notifier.notify_one();
        });
    auto listener = KIVO_CO_TRY(std::move(declared_listener).map_err(zenoh_error));
    bridged.push_back(subscriptions::BridgedResource{.path = entry.path,
                                                     .backoff = subscriptions::kInitialBackoff,
                                                     .retry_at = std::nullopt,
                                                     .listener = std::move(listener),
                                                     .publisher = std::move(shared_publisher),
                                                     .matching_changed = std::move(changed),
                                                     .forwarder = std::nullopt,
                                                     .matching = false,
                                                     .blocked = false});
    // With 40 subscribable resources this yields after the 16th and the 32nd.
    if (bridged.size() % kPublishersPerTurn == 0) {
      auto turn = co_await rt::yield_now();
      (void)turn;
    }
  }
  // Counted now because the list is moved into the main task before the log line needs it.
  const std::size_t subscribable = bridged.size();

  // Announced after the queryables and publishers, so whoever sees the device alive finds them
  // already declared.
  auto token = KIVO_CO_TRY(session->liveliness().declare_token(zenoh_keys::alive(serial)).map_err(zenoh_error));

  // Must exist before the first spawn: from here on, any early exit has to stop the launched
  // tasks.
  StopUnlessStarted stop_guard{shutdown};
  query::BridgeState state{
      std::move(queryables), prefix,          std::move(pages), std::move(get_rx), std::move(cap_rx),
      std::move(rej_rx),     std::move(paths)};
  auto query_task = rt::spawn(query::run(std::move(state), device, shutdown.subscribe()));

  auto [ready_tx, ready_rx] = rt::oneshot::channel<subscriptions::Readiness>();
  // The main task takes over the publishers, the token and the query task's handle, so their
  // lifetime no longer depends on this coroutine.
  auto main_task = rt::spawn(subscriptions::run(
      subscriptions::MainTaskArgs{serial, std::move(bridged), notifier, std::move(token), session, shutdown, device,
                                  shutdown.subscribe(), std::move(query_task), std::move(ready_tx)}));

  auto ready = co_await await_ready(std::move(ready_rx));
  // A failed report returns here with the guard still armed, which stops both tasks.
  KIVO_CO_TRY(std::move(ready));
  KIVO_INFO(log_target::kBridge,
            "Bridge started: {} resources, 2 queryables, {} subscribable resources, 2 management tasks",
            resources.size(), subscribable);
  stop_guard.started = true;
  co_return DeviceBridge{serial, shutdown, std::move(main_task)};
}

rt::Task<StartResult> DeviceBridge::run(std::vector<std::uint8_t> snapshot, SharedDevice device, SharedSession session,
                                        rt::oneshot::Receiver<kivo::Unit> cancel) {
  auto starting = rt::spawn(start(std::move(snapshot), std::move(device), std::move(session)));
  auto cancelled = cancel.recv();
  // The start is listed first, so it wins if both are ready. The cancel branch also fires when the
  // sender is merely dropped, since its outcome is not examined.
  auto first = co_await rt::select_biased(starting, cancelled);
  if (first.index() == 0) {
    auto done = std::get<0>(std::move(first));
    // This error means the start task itself failed; an error returned by start passes through
    // unchanged below.
    if (!done.ok()) co_return kivo::err(BridgeError::Device{"Bridge initialization: " + done.error().message});
    co_return std::move(done).value();
  }
  // Given up: the unfinished start is dropped (a start that completed meanwhile is stopped).
  starting.abort();
  // The abort may come too late. Waiting here settles the race, and a bridge that did start is
  // stopped, because nobody will receive it.
  auto late = co_await starting;
  if (late.ok() && late.value().ok()) late.value().value().shutdown.stop();
  co_return kivo::err(BridgeError::Device{"Bridge startup cancelled"});
}

rt::Task<kivo::Result<DeviceBridge, std::string>> DeviceBridge::spawn(SharedDevice device) {
  auto opening = open_zenoh_session();
  auto opened = co_await std::move(opening);
  auto shared = KIVO_CO_TRY(std::move(opened).map_err([](const auto& e) { return e.to_string(); }));
  auto session = std::make_shared<zn::Session>(*shared);
  auto bridged = spawn_on(std::move(device), std::move(session));
  auto result = co_await std::move(bridged);
  co_return result;
}

rt::Task<kivo::Result<DeviceBridge, std::string>> DeviceBridge::spawn_on(SharedDevice device, SharedSession session) {
  auto runtime = KIVO_CO_TRY(bridge_runtime());
  // The job captures its own reference to the device, keeping it alive even if this coroutine is
  // dropped meanwhile.
  auto snapshot_job = runtime->spawn_blocking([device] { return take_snapshot(*device); });
  auto snapshot = co_await snapshot_job;
  if (!snapshot.ok()) co_return kivo::err("Bridge snapshot: " + snapshot.error().message);

  // Nothing is ever sent here; the sender's lifetime is the signal. If the caller drops this
  // coroutine during the wait below, the sender dies with it and run abandons the start.
  auto [cancel_tx, cancel_rx] = rt::oneshot::channel<kivo::Unit>();
  auto again = KIVO_CO_TRY(bridge_runtime());
  auto task =
      again->spawn(run(std::move(snapshot).value(), std::move(device), std::move(session), std::move(cancel_rx)));
  auto outcome = co_await task;
  // Two layers can fail: the task, handled here, and the start inside it, whose error is turned
  // into text below.
  if (!outcome.ok()) co_return kivo::err("Bridge initialization: " + outcome.error().message);
  auto result = std::move(outcome).value();
  auto bridge = KIVO_CO_TRY(std::move(result).map_err([](const auto& e) { return e.to_string(); }));
  { auto dropped = std::move(cancel_tx); }
  co_return std::move(bridge);
}

}  // namespace kivo_client::bridge
