// The manager itself: construction, the first-use start, the maps and the
// registry queries; registration and removal of devices.
#include "kivo_sdk/manager/sdk_manager.hpp"

#include <chrono>
#include <exception>
#include <unordered_set>

#include "event_tasks.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/device/error_code_log_task.hpp"
#include "kivo_sdk/device/kivo_hand_2/param_readback.hpp"
#include "kivo_sdk/device/process_disconnect.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/executor.hpp"
#include "kivo_sdk/executors/calibrate_tactile/executor.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/hub/process_hub.hpp"
#include "kivo_sdk/manager/kivo_hand_driver.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "task_runtime.hpp"

namespace kivo_sdk::manager {

namespace {

// The longest that declare_node_token blocks the registering thread while waiting for a priority.
constexpr auto kNodeTokenWait = std::chrono::seconds(5);
// The longest that stop_bridge waits for a bridge task. The warning there spells out "2s", so the
// two must change together.
constexpr auto kBridgeStopWait = std::chrono::seconds(2);

}  // namespace

// The only way to get a manager: the Private tag keeps others from the constructor. Shared
// ownership is needed because tasks and callbacks get weak_from_this().
SdkManager::Ptr SdkManager::create(ManagerServices services) {
  return std::make_shared<SdkManager>(Private{}, std::move(services));
}

// Fills in the services the caller left empty. The client and the hub get no default here, and the
// client in particular is used without a null check.
SdkManager::SdkManager(Private, ManagerServices services) : services_(std::move(services)) {
  executors::calibrate::register_calibrate_executor();
  executors::calibrate_imu_mount::register_executor();
  executors::calibrate_tactile::register_executor();
  // The fallback finds no hands; the process-wide manager gets the real driver from
  // default_services.
  if (!services_.hands) services_.hands = no_native_hand_driver();
  if (!services_.sharing) services_.sharing = bridge_device_sharing();
  if (!services_.telemetry) services_.telemetry = sdk_telemetry();
  if (!services_.stop_device_tasks) {
    services_.stop_device_tasks = [](const std::string& sn) { device::stop_device_background_tasks(sn); };
  }
}

// The background tasks of a device keep its client (and the runtime it runs
// on) alive: a manager that goes away stops those of the devices it still
// holds, so no device task outlives it.
SdkManager::~SdkManager() {
  for (const auto& [alias, device] : devices_) {
    if (device && device->client()) {
      // Keyed by serial number, not by alias, as the background tasks are.
      services_.stop_device_tasks(device->client()->serial_number());
      device::stop_error_code_log(device->client()->serial_number());
    }
  }
}

// Starts the connection telemetry task, at most once per manager. A later call does nothing, even
// if the first one could not build a runtime; the manager then works on without that task.
void SdkManager::start() {
  std::call_once(started_, [this] {
    // Subscribed before the task is spawned, so events sent in between wait in the receiver.
    auto events = services_.client->subscribe_events();
    if (!services_.events_runtime) {
      auto built = runtimes::manager_events_runtime();
      if (!built.ok()) {
        KIVO_ERROR(kLogTarget, "connection telemetry task not started: {}", built.error().message);
        return;
      }
      // Kept as a member because the handle taken below needs its runtime to stay alive while the
      // task runs.
      own_runtime_.emplace(std::move(built).value());
    }
    const kivo::rt::Handle runtime = own_runtime_ ? own_runtime_->handle() : *services_.events_runtime;
    (void)runtime.spawn(connection_telemetry_task(std::move(events), services_.telemetry));
  });
}

// Blocks until the running user operation ends and returns the lock already held; the caller keeps
// it for as long as its own operation lasts.
kivo::Result<std::unique_lock<std::mutex>, SdkError> SdkManager::lock_user_operations() {
  return std::unique_lock<std::mutex>(user_operation_lock_);
}

// Gives the mutex that serializes registration and removal of one alias, made on first request.
// Callers hold it through a shared pointer, so it stays valid once the map's lock is released. It
// is not recursive and is taken before the map locks; cleanup_predecessor and
// remove_disconnected_device expect it held and do not take it.
std::shared_ptr<std::mutex> SdkManager::connect_lock(const std::string& alias) {
  std::lock_guard l(connect_locks_lock_);
  auto& slot = connect_locks_[alias];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Brings the handle cache in line with the client, whose device list decides. If the client lists
// a and b while the cache holds a and c, then c is dropped, a is reused and b gets a new handle.
// The result follows the client's order.
std::vector<SdkManager::DevicePtr> SdkManager::connected_devices() {
  const auto listed = services_.client->devices();
  std::unordered_set<std::string> aliases;
  for (const auto& [alias, dev] : listed) aliases.insert(alias);
  {
    std::unique_lock l(devices_lock_);
    std::erase_if(devices_, [&](const auto& kv) { return aliases.count(kv.first) == 0; });
  }
  // Slot i belongs to listed[i]; a slot left null marks a handle still to be built.
  std::vector<DevicePtr> out(listed.size());
  bool complete = true;
  {
    std::shared_lock l(devices_lock_);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      auto it = devices_.find(listed[i].first);
      if (it != devices_.end()) out[i] = it->second;
      else complete = false;
    }
  }
  if (complete) return out;
  // Handles are made without holding the lock and put into the map together afterwards.
  std::vector<std::pair<std::string, DevicePtr>> built;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!out[i]) {
      out[i] = KivoDevice::create(listed[i].second, services_.hub);
      built.emplace_back(listed[i].first, out[i]);
    }
  }
  std::unique_lock l(devices_lock_);
  for (auto& [alias, dev] : built) devices_[alias] = std::move(dev);
  return out;
}

// Several devices can offer the same global topic; the path set keeps the first and drops the
// rest.
std::vector<TopicSummary> SdkManager::list_global_topics() {
  std::vector<TopicSummary> out;
  std::unordered_set<std::string> seen;
  for (const auto& dev : connected_devices()) {
    for (auto& topic : dev->list_topics()) {
      // Only the hub's virtual topics carry the global flag.
      if (!topic.global || !seen.insert(topic.path).second) continue;
      out.push_back(std::move(topic));
    }
  }
  return out;
}

// Answers from the static tables of the device kinds, so it works with no device connected.
std::optional<TopicSummary> SdkManager::find_global_topic(std::string_view path) const {
  if (!devices::is_global_topic(path)) return std::nullopt;
  const auto* first = devices::find_virtual_resource_spec(
      [&](const hub::VirtualResourceSpec& e) { return e.path == path && e.global && e.is_subscribable(); });
  if (!first) return std::nullopt;
  // Two kinds may declare one path with different schemas. No single answer would be right then,
  // so the topic counts as not found.
  const auto* conflicting = devices::find_virtual_resource_spec([&](const hub::VirtualResourceSpec& e) {
    return e.path == path && e.global && e.is_subscribable() && e.schema_id != first->schema_id;
  });
  if (conflicting) return std::nullopt;
  return TopicSummary{first->path,
                      first->schema_id,
                      first->is_subscribable(),
                      first->supports(hub::ResourceAccess::Publish),
                      first->global,
                      0};
}

kivo::Result<GlobalSubscription, SdkError> SdkManager::subscribe_virtual_global_untyped(const std::string& path) {
  const auto& hub = services_.hub;
  // Unlike find_global_topic, this asks the hub what is registered now, so a known path without a
  // device behind it gives PathNotFound. A missing hub ends the same way.
  const auto offered = hub ? hub->registered_global_resource(path) : std::nullopt;
  if (!offered) {
    KIVO_ERROR(hub::kHubLogTarget, "subscribe_virtual_global_untyped: no connected device provides resource '{}'",
               path);
    return kivo::err(SdkError::PathNotFound{path});
  }
  auto parts = KIVO_TRY(hub->subscribe_virtual_global(path));
  return GlobalSubscription{device::UntypedSubscription(path, std::string(hub::kGlobalDevice), hub, std::move(parts)),
                            offered->schema_id};
}

// Uses the same global device key as the subscription made above; without a hub there is nothing
// to release.
void SdkManager::release_global_subscription(const std::string& path) {
  if (services_.hub) services_.hub->release(hub::kGlobalDevice, path, hub::SubscriptionKind::Global);
}

// Returns a shared handle, which stays valid for the caller even if the alias is removed right
// after.
std::optional<SdkManager::DevicePtr> SdkManager::device(const std::string& alias) const {
  std::shared_lock l(devices_lock_);
  auto it = devices_.find(alias);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<ScanRecord> SdkManager::discovered() const {
  std::shared_lock l(discovered_lock_);
  return discovered_;
}

bool SdkManager::has_bridge(const std::string& alias) const {
  std::lock_guard l(bridges_lock_);
  return bridges_.count(alias) != 0;
}

// Also nullopt when declare_node_token fell back to priority 1, since that path stores no entry.
std::optional<std::uint32_t> SdkManager::node_token_priority(const std::string& alias) const {
  std::lock_guard l(node_tokens_lock_);
  auto it = node_tokens_.find(alias);
  if (it == node_tokens_.end()) return std::nullopt;
  return it->second.priority;
}

bool SdkManager::has_watcher(const std::string& alias) const {
  std::lock_guard l(watchers_lock_);
  return watchers_.count(alias) != 0;
}

// ---- registration ---------------------------------------------------------------------------

SdkManager::DevicePtr SdkManager::register_device(const std::string& alias, SharedDevice device, bool share,
                                                  bool attach, bool through_bridge) {
  DevicePtr handle;
  {
    // Covers only the swap of old state for new. The tasks start after it is released, because
    // waiting for a node token can take up to five seconds.
    auto lock = connect_lock(alias);
    std::lock_guard held(*lock);
    // Stops the old connection's bridge, token and watcher first, so that they cannot act on the
    // new one.
    cleanup_predecessor(alias);
    handle = store_device(alias, device);
  }
  start_device_tasks(alias, device, handle, share, attach, through_bridge);
  services_.telemetry->device_registered(alias, handle);
  device::start_error_code_log(alias, handle);
  device::kivo_hand_2::hand2_param_readback(alias, handle);
  return handle;
}

// Builds the handle before taking the lock and returns it after swapping it in. It stops nothing
// that belongs to a replaced device, so callers run cleanup_predecessor first.
SdkManager::DevicePtr SdkManager::store_device(const std::string& alias, const SharedDevice& device) {
  auto handle = KivoDevice::create(device, services_.hub);
  DevicePtr previous;
  {
    std::unique_lock l(devices_lock_);
    auto& slot = devices_[alias];
    previous = std::move(slot);
    slot = handle;
  }
  return handle;  // a replaced handle is dropped outside the lock
}

void SdkManager::start_device_tasks(const std::string& alias, const SharedDevice& device, const DevicePtr& handle,
                                    bool share, bool attach, bool through_bridge) {
  // A Zenoh device is reached through another process's bridge. An attached client only watches
  // for its end; a sharing client of the "kivo-proto" protocol also declares a token and watches
  // the bridge with its priority; other sharing clients just watch for the end.
  if (device->backend_kind() == kivo_client::BackendKind::Zenoh) {
    if (attach || (device->is_client_attach() && !through_bridge)) {
      start_disconnect_watcher(alias, device);
    } else if (!share) {
      // joined without sharing: nothing watches the bridge
    } else if (handle->protocol_name() == "kivo-proto") {
      const auto priority = declare_node_token(alias, device);
      auto watcher = services_.sharing->start_bridge_watcher(
          WatchedDevice{alias, device->serial_number(), device, weak_from_this()}, priority,
          device->session_timeout_ms());
      if (watcher) {
        // Declared before the lock guard, so it is destroyed after the unlock, and a replaced
        // handle is not dropped while the map is locked.
        TaskHandle previous;
        std::lock_guard l(watchers_lock_);
        previous = std::exchange(watchers_[alias], std::move(*watcher));
      }
    } else {
      start_disconnect_watcher(alias, device);
    }
    return;
  }
  if (device->backend_kind() == kivo_client::BackendKind::NativeHand)
    return;  // never shared; the driver reports its own end

  // Native protocol link over USB serial or UDP.
  std::weak_ptr<SdkManager> self = weak_from_this();
  // The task may outlive both the manager and the device, so it holds neither alive.
  std::weak_ptr<kivo_client::ClientDevice> weak_device = device;
  auto cleanup = [self, alias, weak_device](DisconnectReason reason) {
    if (auto m = self.lock()) m->cleanup_after_disconnect(alias, weak_device, reason);
  };
  (void)task_runtime(device).spawn(
      disconnect_cleanup_task(alias, services_.client->subscribe_events(), std::move(cleanup)));
  if (share) {
    (void)declare_node_token(alias, device);
    // When sharing starts no bridge, no entry is stored and has_bridge stays false.
    if (auto bridge = services_.sharing->start_bridge(alias, device)) {
      BridgeEntry entry{bridge->runtime, std::move(bridge->task), std::move(bridge->shutdown)};
      std::optional<BridgeEntry> previous;
      std::lock_guard l(bridges_lock_);
      auto it = bridges_.find(alias);
      if (it != bridges_.end()) {
        // emplace leaves an existing key as it is, so the old entry has to be taken out first.
        previous.emplace(std::move(it->second));
        bridges_.erase(it);
      }
      bridges_.emplace(alias, std::move(entry));
    }
  }
}

// Starts the node token task and blocks until it reports its priority. If nothing starts, the wait
// times out or the report fails, it returns 1 and stores no entry.
std::uint32_t SdkManager::declare_node_token(const std::string& alias, const SharedDevice& device) {
  auto started = services_.sharing->start_node_token(device, zenoh_key(device->serial_number()));
  if (!started) return 1;
  auto waited = kivo::rt::wait_blocking(kivo::rt::timeout(kNodeTokenWait, started->priority.recv()));
  // The result is nested: the blocking wait, the timeout and the received value can each fail, and
  // each is checked before the next is opened.
  if (!waited.ok() || !waited.value().ok() || !waited.value().value().ok()) {
    // No entry will refer to this task, so it is aborted here instead of running on unreachable.
    started->task.abort();
    return 1;
  }
  const std::uint32_t priority = waited.value().value().value();
  NodeTokenEntry previous;
  {
    std::lock_guard l(node_tokens_lock_);
    auto& slot = node_tokens_[alias];
    // Swapped under the lock; the old entry leaves with `previous` after the unlock.
    previous = std::exchange(slot, NodeTokenEntry{std::move(started->task), priority});
  }
  return priority;
}

void SdkManager::start_disconnect_watcher(const std::string& alias, const SharedDevice& device) {
  auto watcher = services_.sharing->start_disconnect_watcher(
      WatchedDevice{alias, device->serial_number(), device, weak_from_this()});
  if (!watcher) return;
  // Outlives the lock guard below it, so the replaced handle is dropped after the unlock.
  TaskHandle previous;
  std::lock_guard l(watchers_lock_);
  previous = std::exchange(watchers_[alias], std::move(*watcher));
}

// ---- removal --------------------------------------------------------------------------------

void SdkManager::cleanup_predecessor(const std::string& alias) {
  std::string sn;
  {
    std::shared_lock l(devices_lock_);
    auto it = devices_.find(alias);
    if (it == devices_.end()) return;
    // Copied out because the removal below takes the same lock itself.
    sn = it->second->serial_number();
  }
  KIVO_INFO(kLogTarget, "[{}] cleaning up predecessor connection state (sn {}) before re-register", alias, sn);
  // The null `expected` means that any instance under the alias is removed.
  remove_disconnected_device(alias, nullptr, sn);
}

// Takes down everything the manager holds for an alias: bridge, node token, watcher, handle, and
// last the state keyed by serial number. With `expected` set it does so only while the alias still
// maps to that client, so a late cleanup cannot harm a newer connection. Without a serial number
// the last part is skipped.
void SdkManager::remove_disconnected_device(const std::string& alias, const SharedDevice& expected,
                                            const std::optional<std::string>& serial_number) {
  // Reads devices_, so it must be called with devices_lock_ held. An alias with no entry does not
  // count as rebound, and the removal goes on.
  const auto rebound = [&] {
    auto it = devices_.find(alias);
    return expected && it != devices_.end() && it->second->client().get() != expected.get();
  };
  {
    std::shared_lock l(devices_lock_);
    if (rebound()) return;
  }
  stop_bridge(alias);
  {
    // Moved out under the lock and aborted after it, so the map is not blocked meanwhile; the
    // watcher below is handled likewise.
    std::optional<NodeTokenEntry> token;
    {
      std::lock_guard l(node_tokens_lock_);
      if (auto it = node_tokens_.find(alias); it != node_tokens_.end()) {
        token.emplace(std::move(it->second));
        node_tokens_.erase(it);
      }
    }
    if (token) token->task.abort();
  }
  {
    std::optional<TaskHandle> watcher;
    {
      std::lock_guard l(watchers_lock_);
      if (auto it = watchers_.find(alias); it != watchers_.end()) {
        watcher.emplace(std::move(it->second));
        watchers_.erase(it);
      }
    }
    if (watcher) watcher->abort();
  }
  DevicePtr removed;
  {
    std::unique_lock l(devices_lock_);
    // Checked again because the lock was free while the bridge stopped, and connected_devices can
    // store a new handle without the alias lock.
    if (rebound()) return;
    if (auto it = devices_.find(alias); it != devices_.end()) {
      removed = std::move(it->second);
      devices_.erase(it);
    }
  }
  // Drops the manager's reference outside the lock, as it may be the last one and destroy the
  // device.
  removed.reset();
  if (serial_number) {
    if (services_.stop_device_tasks) services_.stop_device_tasks(*serial_number);
    device::stop_error_code_log(*serial_number);
    services_.hub->unregister_device(*serial_number);
    services_.telemetry->device_removed(*serial_number);
  }
}

// Disconnects an alias in the client and clears the SDK state. Returns true when something was
// disconnected or cleaned up, and false when there was nothing to do or the alias now belongs to a
// client other than `expected`.
kivo::Result<bool, SdkError> SdkManager::disconnect(const std::string& alias, DisconnectReason reason,
                                                    const SharedDevice& expected) {
  auto lock = connect_lock(alias);
  std::lock_guard held(*lock);
  // Read before the client is asked, while the entry is sure to be looked up by this alias; the
  // report and the cleanup need it.
  std::optional<std::string> sn;
  {
    std::shared_lock l(devices_lock_);
    if (auto it = devices_.find(alias); it != devices_.end()) sn = it->second->serial_number();
  }
  auto result = expected ? services_.client->disconnect_if_same(alias, expected, reason)
                         : services_.client->disconnect(alias, reason);
  // The client did not hold the device. If this manager still maps the alias to exactly
  // `expected`, the cleanup below goes ahead all the same; otherwise the call ends here.
  if (result.ok() && !result.value()) {
    bool still_registered = false;
    if (expected) {
      std::shared_lock l(devices_lock_);
      auto it = devices_.find(alias);
      still_registered = it != devices_.end() && it->second->client().get() == expected.get();
    }
    if (!still_registered) return false;
  }
  // Runs for a failed client disconnect too, so the SDK state is gone before the error is returned
  // below.
  if (sn) {
    services_.telemetry->report_disconnect(*sn, disconnect_kind(reason));
    remove_disconnected_device(alias, expected, sn);
  }
  KIVO_TRY(std::move(result).map_err(SdkError::from_client_error));
  return true;
}

// Signals the bridge to shut down and waits a bounded time for its task. The entry leaves the map
// first, so the wait runs without the lock and a second call finds nothing to stop.
void SdkManager::stop_bridge(const std::string& alias) {
  std::optional<BridgeEntry> entry;
  {
    std::lock_guard l(bridges_lock_);
    auto it = bridges_.find(alias);
    if (it == bridges_.end()) return;
    entry.emplace(std::move(it->second));
    bridges_.erase(it);
  }
  if (entry->shutdown) entry->shutdown();
  KIVO_INFO(kLogTarget, "Sent shutdown signal to DeviceBridge for '{}'", alias);
  try {
    auto waited = kivo::rt::wait_blocking(kivo::rt::timeout(kBridgeStopWait, entry->task));
    // A timeout is told apart from a task that ended with an error; both are only logged, and the
    // removal goes on.
    if (!waited.ok() || !waited.value().ok()) {
      KIVO_WARN(kLogTarget, "Bridge task for '{}' did not complete within 2s timeout", alias);
    } else if (!waited.value().value().ok()) {
      KIVO_WARN(kLogTarget, "Bridge task for '{}' exited before cleanup completed: {}", alias,
                waited.value().value().error().message);
    }
  } catch (...) {
    // Swallowed so that the caller still removes the token, watcher and handle.
    KIVO_WARN(kLogTarget, "Panic caught while awaiting bridge cleanup for '{}'", alias);
  }
}

// Cleans up after a link that ended by itself; called on blocking threads, since it waits for the
// alias lock and maybe for a bridge. The weak device identifies the connection that ended, so one
// made since under the same alias is left alone.
void SdkManager::cleanup_after_disconnect(const std::string& alias,
                                          const std::weak_ptr<kivo_client::ClientDevice>& weak_device,
                                          DisconnectReason reason) {
  std::optional<std::string> sn;
  {
    std::shared_lock l(devices_lock_);
    // Looked up before the wait for the alias lock, which another operation on this alias may hold
    // for a while.
    if (auto it = devices_.find(alias); it != devices_.end()) sn = it->second->client()->serial_number();
  }
  if (sn) services_.telemetry->report_disconnect(*sn, disconnect_kind(reason));
  auto lock = connect_lock(alias);
  std::lock_guard held(*lock);
  auto device = weak_device.lock();
  if (!device) {
    // The instance is gone, so the alias cannot map to it any more.
    KIVO_DEBUG(kLogTarget, "[{}] cleanup skipped: alias no longer maps to the disconnected instance", alias);
    return;
  }
  auto removed = services_.client->remove_disconnected_device(alias, device);
  // An error from the client is only logged and the SDK state is still removed. Only a plain
  // false, meaning the alias maps to another instance, stops the cleanup.
  if (!removed.ok()) {
    KIVO_DEBUG(kLogTarget, "[{}] remove_disconnected_device during cleanup returned: {}", alias,
               removed.error().to_string());
  } else if (!removed.value()) {
    KIVO_DEBUG(kLogTarget, "[{}] cleanup skipped: alias no longer maps to the disconnected instance", alias);
    return;
  }
  remove_disconnected_device(alias, device, sn);
}

// ---- the process's manager ------------------------------------------------------------------

namespace {

// A function-local static is ready whenever it is first used, even by another file's static
// initializer.
std::mutex& global_factory_lock() {
  static std::mutex m;
  return m;
}

std::function<ManagerServices()>& global_factory() {
  static std::function<ManagerServices()> f;
  return f;
}

// Sharing and telemetry stay empty here and are filled in by the SdkManager constructor.
ManagerServices default_services() {
  ManagerServices s;
  s.client = std::make_shared<ClientManagerAccess>(kivo_client::ClientManager::global());
  s.hands = kivo_hand_driver();
  s.hub = hub::Hub::global();
  s.stop_device_tasks = [](const std::string& sn) { device::stop_device_background_tasks(sn); };
  s.hub = hub::Hub::global();
  s.events_runtime = runtimes::sdk_runtime();
  return s;
}

}  // namespace

// Has to be called before the first sdk_manager_global(): the process's manager is built once, and
// a factory set later does not change it.
void set_global_manager_services(std::function<ManagerServices()> factory) {
  std::lock_guard l(global_factory_lock());
  global_factory() = std::move(factory);
}

ManagerServices global_manager_services() {
  std::function<ManagerServices()> factory;
  {
    std::lock_guard l(global_factory_lock());
    // Copied so that the factory runs without the lock, and may itself call
    // set_global_manager_services without a deadlock.
    factory = global_factory();
  }
  ManagerServices services = factory ? factory() : default_services();
  // A custom factory may leave the hub out; remove_disconnected_device uses it without a null
  // check.
  if (!services.hub) services.hub = hub::Hub::global();
  return services;
}

SdkManager::Ptr sdk_manager_global() {
  // Never destroyed: tasks of the process may use it until the very end.
  static const SdkManager::Ptr* manager = new SdkManager::Ptr([] {
    // Built and started inside the static's initializer, so other threads wait and get a manager
    // that has been started.
    auto m = SdkManager::create(global_manager_services());
    m->start();
    return m;
  }());
  return *manager;
}

namespace {

// A device handle's disconnect goes to the process's manager, built on
// first use like any other call of it.
kivo::Result<bool, SdkError> disconnect_in_process(const std::string& alias, DisconnectReason reason,
                                                   const SharedDevice& only) {
  return sdk_manager_global()->disconnect(alias, reason, only);
}

// The comma expression installs the hook during static initialization; the bool exists only to
// make that happen.
[[maybe_unused]] const bool process_disconnect_installed =
    (device::set_process_disconnect(&disconnect_in_process), true);

// The process's hub is made over the device kinds' tables.
[[maybe_unused]] const bool process_tables_installed =
    (hub::set_process_tables(&devices::virtual_resource_specs, &devices::rate_entry_points), true);

}  // namespace

}  // namespace kivo_sdk::manager
