// SdkManager: the one owner of the SDK's device state in a process: which
// device handle is registered under which alias, the bridge, @node token and
// watcher of each alias, the result of the last scan, and the lock that keeps
// user changes away from running operations. Log target "kivo_sdk::manager".
//
// Lock order: connect_locks_ (only to fetch a per-alias lock), then that
// per-alias lock, then at most one registry map lock. No registry map lock is
// held across a wait or a device request; the per-alias lock is held across
// predecessor cleanup and disconnect (which may wait up to 2 s for a bridge).
//
// sdk_manager_global() is the process's manager; tests build their own with
// SdkManager::create and the services they script.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/bundle/import.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/device/subscription.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/manager/address_rules.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/connect_target.hpp"
#include "kivo_sdk/manager/device_sharing.hpp"
#include "kivo_sdk/manager/manager_telemetry.hpp"
#include "kivo_sdk/manager/native_hand_driver.hpp"
#include "kivo_sdk/manager/scan_record.hpp"
#include "kivo_sdk/users/user_ops.hpp"

namespace kivo_sdk::manager {

inline constexpr std::string_view kLogTarget = log_target::kManagerTarget;

using device::KivoDevice;

// What a manager works with.
struct ManagerServices {
  std::shared_ptr<ClientAccess> client;
  std::shared_ptr<hub::SubscriptionHub> hub;
  std::shared_ptr<NativeHandDriver> hands = no_native_hand_driver();
  std::shared_ptr<DeviceSharing> sharing = bridge_device_sharing();
  std::shared_ptr<ManagerTelemetry> telemetry = sdk_telemetry();
  // Stops the per-device background tasks kept for a serial number (the
  // device-log loader, the communication-diagnostics poll).
  std::function<void(const std::string& serial_number)> stop_device_tasks;
  // Where the connection-telemetry task runs (the hub's runtime); none: a
  // runtime of the manager's own.
  std::optional<kivo::rt::Handle> events_runtime;
};

// An untyped subscription of a global topic, merged over the devices that
// offer it, and the topic's schema. Closing it (or dropping it open) gives
// its reference back under "__global__".
struct GlobalSubscription {
  device::UntypedSubscription subscription;
  std::uint16_t schema_id = 0;
};

class SdkManager : public std::enable_shared_from_this<SdkManager> {
  struct Private {};

 public:
  using Ptr = std::shared_ptr<SdkManager>;
  using DevicePtr = KivoDevice::Ptr;

  // A manager with empty maps; start() has not run.
  static Ptr create(ManagerServices services);
  SdkManager(Private, ManagerServices services);
  ~SdkManager();
  SdkManager(const SdkManager&) = delete;
  SdkManager& operator=(const SdkManager&) = delete;

  // The first-use start, once per manager: subscribes to the client's device
  // events and spawns the connection-telemetry task, detached.
  void start();

  // ---- registry queries ----
  // Internal "SDK user operation lock is poisoned" is never returned in C++:
  // a holder that throws releases the lock.
  kivo::Result<std::unique_lock<std::mutex>, SdkError> lock_user_operations();
  std::shared_ptr<std::mutex> connect_lock(const std::string& alias);
  // One handle per device the client lists now, in the client's order;
  // registry entries of devices the client no longer lists are dropped.
  std::vector<DevicePtr> connected_devices();
  std::optional<DevicePtr> device(const std::string& alias) const;
  // The global topics over every connected device: the first device that
  // offers a global topic gives its entry.
  std::vector<TopicSummary> list_global_topics();
  // A global topic of the built-in class tables: the first global,
  // subscribable entry of that path, unless another such entry of the path
  // carries a different schema; none for any other path.
  std::optional<TopicSummary> find_global_topic(std::string_view path) const;
  // The merged subscription of a global topic over the registered devices;
  // PathNotFound when no registered device offers it.
  kivo::Result<GlobalSubscription, SdkError> subscribe_virtual_global_untyped(const std::string& path);
  // Gives back one reference of a global topic's subscription.
  void release_global_subscription(const std::string& path);
  std::vector<ScanRecord> discovered() const;

  // ---- connect and scan ----
  kivo::Result<DevicePtr, SdkError> connect(ConnectTarget target, const std::string& alias,
                                            std::optional<ConnectOptions> options = std::nullopt);
  kivo::Result<std::vector<ScanRecord>, SdkError> scan();
  // The first-generation hands on USB; Internal "kivo_hand::list_devices: {}".
  kivo::Result<std::vector<ScanRecord>, SdkError> list_native_hands();
  kivo::Result<DevicePtr, SdkError> connect_native_hand(const std::string& alias, NativeHandTarget target,
                                                        const ConnectOptions& options);

  // ---- registration and removal ----
  // `through_bridge`: a Zenoh connection by serial number that joined the
  // bridge of another process. The client reports it as joined in the
  // client-attach role, yet it is a sharer that may take the device over, so
  // it gets a @node token and the bridge watcher like any shared Zenoh device.
  DevicePtr register_device(const std::string& alias, SharedDevice device, bool share, bool attach,
                            bool through_bridge = false);
  void cleanup_predecessor(const std::string& alias);
  void remove_disconnected_device(const std::string& alias, const SharedDevice& expected,
                                  const std::optional<std::string>& serial_number);
  kivo::Result<bool, SdkError> disconnect(const std::string& alias, DisconnectReason reason,
                                          const SharedDevice& expected = nullptr);
  void stop_bridge(const std::string& alias);

  // ---- SDK users ----
  // Every connected device's parameter store follows the current user. Delete
  // and switch hold the user-operation lock (taken before the registry lock);
  // the new user's parameter files are read before the registry lock and the
  // stores rebound after it. All block the calling thread.
  using UserParamTables = std::vector<std::pair<DevicePtr, toml::table>>;
  kivo::Result<std::vector<users::UserInfo>, SdkError> list_users() const;
  kivo::Result<users::UserInfo, SdkError> current_user() const;
  kivo::Result<users::UserInfo, SdkError> create_user(std::string_view display_name,
                                                      const std::optional<std::string>& external_id,
                                                      const std::optional<std::string>& description);
  kivo::Result<users::UserInfo, SdkError> update_user(std::string_view user_id,
                                                      const std::optional<std::string>& display_name,
                                                      const users::OptionalTextChange& external_id,
                                                      const users::OptionalTextChange& description);
  // The default user becomes current when the current user is deleted, and
  // the devices' stores are rebound to it.
  kivo::Result<kivo::Unit, SdkError> delete_user(std::string_view user_id);
  // Fails as a whole, changing nothing, when one device's parameter file of
  // the user cannot be read.
  kivo::Result<users::UserInfo, SdkError> switch_user(std::string_view user_id);
  // That user's parameter file of every registered device: all or nothing.
  kivo::Result<UserParamTables, SdkError> load_user_param_tables(std::string_view user_id) const;
  static void rebind_user_param_stores(std::string_view user_id, UserParamTables tables);
  // A user's data as a bundle at `export_path`, under the user-operation lock.
  kivo::Result<bundle::UserDataExportReport, SdkError> export_user_data(std::string_view user_id,
                                                                        const std::filesystem::path& export_path);
  // A bundle's data into the user that owns it, under the user-operation
  // lock. A connected device's store bound to that user takes the imported
  // parameters itself, and the hub drops the user's cached hand models.
  kivo::Result<bundle::UserDataImportReport, SdkError> import_user_data(const std::filesystem::path& bundle);

  // ---- what the manager keeps per alias ----
  bool has_bridge(const std::string& alias) const;
  std::optional<std::uint32_t> node_token_priority(const std::string& alias) const;
  bool has_watcher(const std::string& alias) const;

  const ManagerServices& services() const noexcept { return services_; }

 private:
  struct BridgeEntry {
    kivo::rt::Handle runtime;
    TaskHandle task;
    std::function<void()> shutdown;
  };
  struct NodeTokenEntry {
    TaskHandle task;
    std::uint32_t priority = 1;
  };

  DevicePtr store_device(const std::string& alias, const SharedDevice& device);
  std::uint32_t declare_node_token(const std::string& alias, const SharedDevice& device);
  void start_disconnect_watcher(const std::string& alias, const SharedDevice& device);
  void start_device_tasks(const std::string& alias, const SharedDevice& device, const DevicePtr& handle, bool share,
                          bool attach, bool through_bridge);
  void replace_discovered(std::vector<ScanRecord> entries);
  std::optional<ScanRecord> find_discovered_serial(const std::string& serial_number) const;
  std::optional<std::string> lookup_discovered_address(const std::string& address) const;
  // Removes a natively opened hand whose USB link fails, as a lost link.
  void watch_native_hand_link(const std::string& alias, const SharedDevice& device);
  // The cleanup of a device whose link went down (the disconnect-cleanup
  // task's work, run on a blocking thread).
  void cleanup_after_disconnect(const std::string& alias, const std::weak_ptr<kivo_client::ClientDevice>& device,
                                DisconnectReason reason);
  kivo_client::device::ConnectOptions client_options_for(const ConnectOptions& options) const;

  // connect itself, whose result connect reports when it failed
  kivo::Result<DevicePtr, SdkError> connect_attempt(ConnectTarget target, const std::string& alias,
                                                    std::optional<ConnectOptions> options);
  // connect's branches
  kivo::Result<DevicePtr, SdkError> connect_serial(const std::string& sn, const std::string& alias,
                                                   const ConnectOptions& options,
                                                   const kivo_client::device::ConnectOptions& client_options);
  kivo::Result<DevicePtr, SdkError> connect_address(const std::string& address, const std::string& alias,
                                                    const ConnectOptions& options,
                                                    const kivo_client::device::ConnectOptions& client_options);
  kivo::Result<DevicePtr, SdkError> connect_side(Handedness side, const std::string& alias,
                                                 const ConnectOptions& options,
                                                 const kivo_client::device::ConnectOptions& client_options);
  kivo::Result<DevicePtr, SdkError> connect_direct(const ScanRecord& entry, const std::string& alias,
                                                   const ConnectOptions& options,
                                                   const kivo_client::device::ConnectOptions& client_options,
                                                   const std::string& fallback_line);
  kivo::Result<DevicePtr, SdkError> connect_zenoh_address(const std::string& sn, const std::string& alias,
                                                          const ConnectOptions& options);
  kivo::Result<DevicePtr, SdkError> registered(kivo::Result<SharedDevice, ClientError> opened, const std::string& alias,
                                               const ConnectOptions& options, bool attach, bool through_bridge = false);

  ManagerServices services_;
  std::once_flag started_;
  std::optional<kivo::rt::Runtime> own_runtime_;

  mutable std::shared_mutex devices_lock_;
  std::unordered_map<std::string, DevicePtr> devices_;
  mutable std::shared_mutex discovered_lock_;
  std::vector<ScanRecord> discovered_;
  mutable std::mutex bridges_lock_;
  std::unordered_map<std::string, BridgeEntry> bridges_;
  mutable std::mutex node_tokens_lock_;
  std::unordered_map<std::string, NodeTokenEntry> node_tokens_;
  mutable std::mutex watchers_lock_;
  std::unordered_map<std::string, TaskHandle> watchers_;
  std::mutex user_operation_lock_;
  std::mutex connect_locks_lock_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> connect_locks_;
};

// The process's manager over the process's device client and the process's
// subscription hub, built and started on the first call.
SdkManager::Ptr sdk_manager_global();
// The services the process's manager is built with; replace them before the
// first sdk_manager_global() (later calls change nothing). Without a hub the
// manager gets the process's hub.
void set_global_manager_services(std::function<ManagerServices()> factory);
// What the process's manager is built with: the factory's services, else
// the process's device client, subscription hub and hub runtime; a missing
// hub is always the process's.
ManagerServices global_manager_services();

}  // namespace kivo_sdk::manager
