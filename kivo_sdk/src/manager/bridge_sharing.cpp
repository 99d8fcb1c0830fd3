// Device sharing on the process's shared Zenoh session.
//
// Owner side: the autostart task starts the device bridge of a natively
// connected, shared device, waits for the manager's stop, then stops the
// bridge and waits for its end. Every sharing process declares a @node token
// whose number (its priority) is 1 + the highest live one. Sharer side: the
// bridge watcher follows the bridge's @alive token and runs the takeover on a
// detached thread when it goes; the disconnect-only watcher re-checks after a
// grace period and disconnects when the device stays gone.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kivo_client/bridge/device_bridge.hpp"
#include "kivo_client/bridge/watcher.hpp"
#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/watch.hpp"
#include "kivo_sdk/manager/device_sharing.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "takeover.hpp"
#include "task_runtime.hpp"

namespace kivo_sdk::manager {

namespace {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;
namespace keys = kivo_client::zenoh_keys;
using kivo_client::bridge::BridgeWatcher;
using kivo_client::bridge::DeviceBridge;
using kivo_client::bridge::SharedSession;

using SpawnResult = kivo::Result<DeviceBridge, std::string>;

// ---- small pieces ---------------------------------------------------------------------------

rt::Task<void> pending_forever() {
  rt::Notify never;
  auto notified = never.notified();
  co_await notified;
}

// Aborts the task it holds when it goes (a watcher task started on the
// current runtime, owned by the task that started it).
struct AbortOnDrop {
  TaskHandle task;
  ~AbortOnDrop() { task.abort(); }
};

// The keys of the live tokens that a liveliness query for `key` finds, until
// the reply stream ends; none when the query cannot be sent.
rt::Task<std::optional<std::vector<std::string>>> liveliness_keys(SharedSession session, std::string key) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<std::optional<std::string>>();
  auto sent = session->liveliness().get(
      key,
      [tx](const zn::Reply& reply) {
        if (reply.is_ok()) (void)tx.send(reply.ok().key_expr.as_str());
      },
      [tx] { (void)tx.send(std::nullopt); });
  if (!sent.ok()) co_return std::nullopt;
  {
    auto drop = std::move(tx);  // the callbacks hold the remaining senders
  }
  std::vector<std::string> found;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next || !*next) break;
    found.push_back(std::move(**next));
  }
  co_return found;
}

std::vector<std::uint32_t> node_priorities(const std::optional<std::vector<std::string>>& found) {
  std::vector<std::uint32_t> out;
  if (!found) return out;
  for (const auto& key : *found) {
    if (auto n = parse_node_token_key(key)) out.push_back(*n);
  }
  return out;
}

// ---- @node token ----------------------------------------------------------------------------

rt::Task<void> node_token_task(rt::oneshot::Sender<std::uint32_t> result, std::string key) {
  auto opened = co_await kivo_client::open_zenoh_session();
  if (!opened.ok()) {
    KIVO_ERROR(kLogTarget, "Failed to get Zenoh session for @node token: {}", opened.error().to_string());
    co_return;  // the dropped sender reports the failure
  }
  SharedSession session = std::move(opened).value();
  auto found = co_await liveliness_keys(session, keys::node_wildcard(key));
  const std::uint32_t priority = next_node_priority(node_priorities(found));
  auto token = session->liveliness().declare_token(keys::node(key, priority));
  if (!token.ok()) {
    KIVO_WARN(kLogTarget, "Failed to declare @node token: {}", token.error().message);
    co_return;
  }
  KIVO_INFO(kLogTarget, "[{}] Declared @node token (priority={})", key, priority);
  (void)result.send(priority);
  auto held = std::move(token).value();  // the token lives as long as this task
  session.reset();
  co_await pending_forever();
}

// ---- bridge autostart -----------------------------------------------------------------------

rt::Task<void> bridge_autostart_task(std::string alias, kivo_client::SharedDevice device,
                                     rt::watch::Receiver<bool> stop) {
  auto spawning = rt::spawn(DeviceBridge::spawn(std::move(device)));
  auto stopped = stop.changed();
  auto first = co_await rt::select_biased(spawning, stopped);
  if (first.index() == 1) {
    // Stopped before the bridge was up: abandoning the start gives it up.
    spawning.abort();
    auto abandoned = co_await spawning;
    if (abandoned.ok() && abandoned.value().ok()) {
      auto late = std::move(abandoned).value().value();
      late.shutdown.stop();
      auto ended = co_await late.task;
      (void)ended;
    }
    co_return;
  }
  auto spawned = std::get<0>(std::move(first));
  if (!spawned.ok()) {
    KIVO_ERROR(kLogTarget, "Failed to start DeviceBridge for '{}': {}", alias, spawned.error().message);
    co_return;
  }
  SpawnResult result = std::move(spawned).value();
  if (!result.ok()) {
    KIVO_ERROR(kLogTarget, "Failed to start DeviceBridge for '{}': {}", alias, result.error());
    co_return;
  }
  auto bridge = std::move(result).value();
  KIVO_INFO(kLogTarget, "Auto-started DeviceBridge for '{}'", alias);
  while (!stop.borrow()) {
    auto changed = stop.changed();
    auto more = co_await changed;
    if (!more.ok()) break;  // the manager let go of the bridge
  }
  bridge.shutdown.stop();
  auto ended = co_await bridge.task;
  if (!ended.ok()) {
    KIVO_WARN(kivo_client::bridge::kBridgeLogTarget, "Bridge task for {} failed during shutdown: {}", bridge.serial,
              ended.error().message);
  }
  KIVO_INFO(kLogTarget, "DeviceBridge for '{}' stopped gracefully", alias);
}

// ---- the takeover and grace threads ---------------------------------------------------------

std::optional<rt::Runtime> private_runtime() {
  auto built = runtimes::takeover_runtime();
  if (!built.ok()) {
    KIVO_WARN(kLogTarget, "takeover runtime not created: {}", built.error().message);
    return std::nullopt;
  }
  return std::move(built).value();
}

// Whether a live token on the device's @alive key answers; false without a
// session (logged with `session_error` unless that is empty).
rt::Task<bool> alive_answers(std::string key, std::string_view session_error) {
  auto opened = co_await kivo_client::open_zenoh_session();
  if (!opened.ok()) {
    if (!session_error.empty()) {
      KIVO_ERROR(kLogTarget, "{}: {}", session_error, opened.error().to_string());
    }
    co_return false;
  }
  auto found = co_await liveliness_keys(std::move(opened).value(), keys::alive(key));
  co_return found && !found->empty();
}

rt::Task<std::uint32_t> query_takeover_rank(std::string key, std::uint32_t own) {
  auto opened = co_await kivo_client::open_zenoh_session();
  if (!opened.ok()) {
    KIVO_ERROR(kLogTarget, "Failed to get Zenoh session for rank query: {}", opened.error().to_string());
    co_return 0;
  }
  auto found = co_await liveliness_keys(std::move(opened).value(), keys::node_wildcard(key));
  co_return takeover_rank(node_priorities(found), own);
}

std::function<kivo::Result<bool, SdkError>(kivo_client::DisconnectReason)> manager_disconnect(
    const BridgeDownContext& ctx, std::weak_ptr<SdkManager> manager) {
  return [alias = ctx.alias, device = ctx.device,
          manager](kivo_client::DisconnectReason reason) -> kivo::Result<bool, SdkError> {
    auto m = manager.lock();
    if (!m) return false;  // no manager, nothing registered to take over
    return m->disconnect(alias, reason, device);
  };
}

void takeover_thread(BridgeDownContext ctx, std::weak_ptr<SdkManager> manager) {
  auto runtime = private_runtime();
  TakeoverSteps steps;
  steps.query_rank = [&]() -> std::uint32_t {
    if (!runtime) return 0;
    auto rank = runtime->block_on(query_takeover_rank(ctx.key(), ctx.priority));
    return rank.ok() ? rank.value() : 0;
  };
  steps.jitter_ms = [] { return takeover_jitter_ms(std::chrono::system_clock::now()); };
  steps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  steps.check_new_bridge = [&]() -> bool {
    bool found = false;
    if (runtime) {
      auto alive = runtime->block_on(alive_answers(ctx.key(), "Failed to get Zenoh session for bridge check"));
      found = alive.ok() && alive.value();
    }
    runtime.reset();  // the private runtime serves only the two queries
    return found;
  };
  // The handle registered for the watched link: the host may still hold it,
  // and the connection that replaces the link becomes its successor.
  SdkManager::DevicePtr replaced;
  if (auto m = manager.lock()) {
    auto registered = m->device(ctx.alias);
    if (registered && (*registered)->client() == ctx.device) replaced = *registered;
  }
  steps.disconnect = manager_disconnect(ctx, manager);
  steps.connect = [&]() -> kivo::Result<kivo::Unit, SdkError> {
    auto m = manager.lock();
    if (!m) return kivo::err(SdkError(SdkError::Internal{"SDK manager is gone"}));
    auto connected = KIVO_TRY(m->connect(ConnectTarget::serial_number(ctx.serial_number), ctx.alias));
    if (replaced) replaced->succeeded_by(std::move(connected));
    return kivo::Unit{};
  };
  (void)bridge_down_takeover(ctx, steps);
}

void grace_thread(BridgeDownContext ctx, std::weak_ptr<SdkManager> manager) {
  GraceSteps steps;
  steps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  steps.check_alive = [&]() -> bool {
    auto runtime = private_runtime();
    if (!runtime) return false;
    auto alive = runtime->block_on(alive_answers(ctx.key(), {}));
    return alive.ok() && alive.value();
  };
  steps.disconnect = manager_disconnect(ctx, manager);
  (void)bridge_down_grace_check(ctx, steps);
}

// ---- the watcher tasks ----------------------------------------------------------------------

// What tells the two watchers apart: which bridge-down samples they act on,
// what runs on its own thread for one they accept, and how their lines name
// them.
struct WatcherKind {
  bool (*accept)(const BridgeDownContext&, std::string_view);
  void (*on_down)(BridgeDownContext, std::weak_ptr<SdkManager>);
  const char* session_for;  // "Failed to get Zenoh session for {}: ..."
  const char* start_name;   // "Failed to start {} for '{alias}': ..."
};

constexpr WatcherKind kBridgeWatcher{accept_bridge_down, takeover_thread, "watcher", "bridge watcher"};
constexpr WatcherKind kDisconnectWatcher{accept_bridge_down_recheck, grace_thread, "disconnect watcher",
                                         "disconnect-only watcher"};

rt::Task<void> watcher_task(WatcherKind kind, BridgeDownContext ctx, std::weak_ptr<SdkManager> manager,
                            std::string started_line) {
  auto opened = co_await kivo_client::open_zenoh_session();
  if (!opened.ok()) {
    KIVO_ERROR(kLogTarget, "Failed to get Zenoh session for {}: {}", kind.session_for, opened.error().to_string());
    co_return;
  }
  auto on_down = std::make_shared<BridgeWatcher::Callback>([kind, ctx, manager](const std::string& key_sn) {
    if (!kind.accept(ctx, key_sn)) return;
    std::thread(kind.on_down, ctx, manager).detach();
  });
  auto started = BridgeWatcher::start(std::move(opened).value(), ctx.serial_number, std::move(on_down));
  if (!started.ok()) {
    KIVO_ERROR(kLogTarget, "Failed to start {} for '{}': {}", kind.start_name, ctx.alias, started.error());
    co_return;
  }
  AbortOnDrop watcher{std::move(started).value()};
  KIVO_INFO(kLogTarget, "{}", started_line);
  co_await pending_forever();
}

BridgeDownContext context_of(const WatchedDevice& watched) {
  BridgeDownContext ctx;
  ctx.serial_number = watched.serial_number;
  ctx.alias = watched.alias;
  ctx.device = watched.device;
  return ctx;
}

class BridgeSharing final : public DeviceSharing {
 public:
  std::optional<NodeTokenStart> start_node_token(const kivo_client::SharedDevice& device,
                                                 const std::string& key) override {
    auto [tx, rx] = rt::oneshot::channel<std::uint32_t>();
    auto task = task_runtime(device).spawn(node_token_task(std::move(tx), kivo_client::key_segment(key)));
    return NodeTokenStart{std::move(task), std::move(rx)};
  }

  std::optional<BridgeStart> start_bridge(const std::string& alias, const kivo_client::SharedDevice& device) override {
    auto runtime = kivo_client::bridge_runtime();
    if (!runtime.ok()) {
      KIVO_ERROR(kLogTarget, "Failed to start DeviceBridge for '{}': {}", alias, runtime.error());
      return std::nullopt;
    }
    auto [tx, rx] = rt::watch::channel<bool>(false);
    auto stop = std::make_shared<rt::watch::Sender<bool>>(std::move(tx));
    const rt::Handle handle = runtime.value()->handle();
    auto task = handle.spawn(bridge_autostart_task(alias, device, std::move(rx)));
    return BridgeStart{handle, std::move(task), [stop] { stop->send_replace(true); }};
  }

  std::optional<TaskHandle> start_bridge_watcher(const WatchedDevice& watched, std::uint32_t priority,
                                                 std::uint64_t liveness_timeout_ms) override {
    auto ctx = context_of(watched);
    ctx.priority = priority;
    ctx.link_loss_ms = liveness_timeout_ms;
    auto line = fmt::format("Started bridge watcher for '{}' (sn: {}, priority={})", ctx.alias, ctx.serial_number,
                            ctx.priority);
    return task_runtime(watched.device)
        .spawn(watcher_task(kBridgeWatcher, std::move(ctx), watched.manager, std::move(line)));
  }

  std::optional<TaskHandle> start_disconnect_watcher(const WatchedDevice& watched) override {
    auto ctx = context_of(watched);
    auto line = fmt::format("Started disconnect-only bridge watcher for '{}' (sn: {})", ctx.alias, ctx.serial_number);
    return task_runtime(watched.device)
        .spawn(watcher_task(kDisconnectWatcher, std::move(ctx), watched.manager, std::move(line)));
  }
};

}  // namespace

std::shared_ptr<DeviceSharing> bridge_device_sharing() {
  static const auto sharing = std::make_shared<BridgeSharing>();
  return sharing;
}

}  // namespace kivo_sdk::manager
