// The subscription hub: the one object per process between the connected
// devices and everything that subscribes to their data. It keeps three
// tables, each behind its own reader-writer lock and never two at once:
//  - the device registry (class, client handle, real topics and resources,
//    parameter store of each registered device);
//  - the real subscriptions, one per (device, topic): one device stream
//    relayed on the thread that produces it into a broadcast channel that
//    fans its shared messages out, and a reference count of the holders;
//  - the virtual subscriptions, per (device or "__global__", path).
// Virtual forwarders and handlers run on the hub's own runtime (threads
// "subscription-hub").
// Log target "kivo_sdk::subscription_hub".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/hub/rate_control.hpp"
#include "kivo_sdk/hub/subscription.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"
#include "kivo_sdk/hub/tap_relay.hpp"
#include "kivo_sdk/hub/virtual_resources.hpp"

namespace kivo_sdk::hub {

// Hub::set_stream_rate of the process-wide hub, made on first use. A rate
// above 65535 Hz asks for 65535 Hz (the hub's own range): no stream runs
// that fast, so both mean the full rate.
kivo::Result<std::uint16_t, SdkError> set_subscription_rate(std::string_view sn, std::string_view path,
                                                            std::uint32_t hz);

class Hub final : public SubscriptionHub, public std::enable_shared_from_this<Hub> {
 public:
  // The virtual-resource table and the stream-rate entry points of a device
  // class. The hub knows no device kind: the tables are the kinds' own
  // (devices::virtual_resource_specs, devices::rate_entry_points).
  using TableSource = std::function<resource_table::VirtualTable(std::uint8_t device_class)>;
  using RateSource = std::function<RateEntryPoints(std::uint8_t device_class)>;

  // The process-wide hub, made on the first call over the tables installed
  // with set_process_tables (process_hub.hpp): the device kinds'.
  static std::shared_ptr<Hub> global();
  // A hub of its own over `tables` and `rates` (no virtual resources, or no
  // rate-control entry points, for any class when one is empty); its tasks
  // run on the hub runtime.
  static std::shared_ptr<Hub> create(TableSource tables = {}, RateSource rates = {});

  Hub(TableSource tables, RateSource rates, kivo::rt::Handle runtime);
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // ---- registry ----
  void register_device(std::string_view sn, std::uint8_t device_class, params::SdkParamStore::Ptr store) override;
  void set_device(std::string_view sn, ClientRef client) override;
  void set_real_topics(std::string_view sn, resource_table::PathSet paths) override;
  void set_real_resources(std::string_view sn, resource_table::PathSet paths) override;
  void unregister_device(std::string_view sn) override;

  // The registered device's class; Internal "Device '{}' not registered".
  kivo::Result<std::uint8_t, SdkError> device_routing(std::string_view sn) const;
  params::SdkParamStore::Ptr sdk_param_store(std::string_view sn) const;
  // Whether the device's class table has an entry of that path, whatever
  // the device provides itself; false (with a warning) when unregistered.
  bool is_virtual_resource(std::string_view sn, std::string_view path) const;
  std::optional<std::uint16_t> virtual_schema_id(std::string_view sn, std::string_view path) const;

  std::optional<VirtualResourceInfo> virtual_resource(std::string_view sn, std::string_view path) const override;
  std::vector<ResourceSummary> available_virtual_resources(std::string_view sn, bool include_internal) const override;
  std::vector<TopicSummary> available_virtual_topics(std::string_view sn, bool include_internal) const override;
  // By lookup in the device's table: nothing is listed.
  std::optional<ListedVirtualEntry> listed_virtual_entry(std::string_view sn, std::string_view path) const override;

  // ---- subscriptions ----
  kivo::Result<HubSubscription, SdkError> subscribe_real(std::string_view sn, std::string_view path,
                                                         ClientRef client) override;
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_untyped(std::string_view sn, std::string_view path,
                                                                    ClientRef client) override;
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_typed(std::string_view sn, std::string_view path,
                                                                  ClientRef client, std::uint16_t schema_id,
                                                                  std::string_view type_name) override;
  void release(std::string_view device, std::string_view path, SubscriptionKind kind) override;
  // The typed entry: the resource must carry T's schema and grant subscribe.
  template <class T>
  kivo::Result<HubSubscription, SdkError> subscribe_virtual(std::string_view sn, std::string_view path,
                                                            ClientRef client) {
    return subscribe_virtual_typed(sn, path, std::move(client), kivo_core::schema_id_of<T>,
                                   kivo_core::codec::full_type_name<T>());
  }

  // ---- global topics ----
  // The merged subscription of a global path: created over every registered
  // device (with its client handle) whose class offers the path as a global
  // resource, or joined; PathNotFound when no device offers it. The set of
  // merged devices is fixed at creation; once every one of them has gone,
  // the merged stream ends for its receivers.
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_global(std::string_view path) override;
  std::optional<VirtualResourceInfo> registered_global_resource(std::string_view path) const override;
  // One device's own contribution to a global resource, not merged: a typed
  // subscription of the device's virtual subscription of the path, released
  // under the device's own name.
  template <class T>
  kivo::Result<Subscription<T>, SdkError> subscribe_device_contribution(std::string_view sn, std::string_view path,
                                                                        ClientRef client) {
    auto parts = KIVO_TRY(subscribe_contribution(sn, path, std::move(client), kivo_core::schema_id_of<T>,
                                                 kivo_core::codec::full_type_name<T>()));
    return Subscription<T>::from_parts(std::move(parts), std::string(path), std::string(sn), shared_from_this(), 0);
  }

  kivo::Result<HubSubscription, SdkError> subscribe_contribution(std::string_view sn, std::string_view path,
                                                                 ClientRef client, std::uint16_t schema_id,
                                                                 std::string_view type_name) override;

  // A user's hand model changed: the parameter stores bound to that user
  // drop their cached models and advance their generation.
  void mark_user_hand_urdf_updated(std::string_view user, std::uint8_t slot) override;

  // ---- rates ----
  kivo::Result<std::optional<std::uint16_t>, SdkError> stream_rate(std::string_view sn,
                                                                   std::string_view path) const override;
  kivo::Result<std::uint16_t, SdkError> set_stream_rate(std::string_view sn, std::string_view path,
                                                        std::uint16_t hz) override;

  // ---- inspection (diagnostics and tests) ----
  struct RealState {
    std::uint64_t ref_count = 0;
    std::uint16_t stream_id = 0;
    bool forwarder_finished = false;  // the device stream ended: nothing more is relayed
    std::optional<std::uint16_t> rate;
  };
  std::optional<RealState> real_subscription(std::string_view sn, std::string_view topic) const;
  std::size_t real_subscription_count() const;
  std::size_t virtual_subscription_count() const;
  std::optional<std::uint64_t> virtual_ref_count(std::string_view device, std::string_view path) const;
  // True once the record's handler output has ended and its forwarder stopped.
  bool virtual_forwarder_finished(std::string_view device, std::string_view path) const;
  struct GlobalState {
    std::uint64_t ref_count = 0;
    std::vector<std::string> contributions;  // devices, in contribution order
    std::size_t merge_tasks = 0;             // kept by the record
    std::size_t running_merges = 0;
    std::size_t tasks_spawned = 0;  // merges and monitors ever started for the record
    bool monitor_running = false;
    bool output_closed = false;
  };
  std::optional<GlobalState> global_subscription(std::string_view path) const;
  bool is_registered(std::string_view sn) const;

  const kivo::rt::Handle& runtime() const noexcept { return runtime_; }

 private:
  struct RegisteredDevice;
  struct RealSubscription;
  struct VirtualSubscription;
  struct Creation;
  struct GlobalSources;
  using Key = std::pair<std::string, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  template <class V>
  using Table = std::unordered_map<Key, std::unique_ptr<V>, KeyHash>;

  resource_table::VirtualTable table_of(std::uint8_t device_class) const;
  // The entries of the device's table that `keep` accepts, each turned into
  // a summary by `make`; empty, with a warning naming `caller`, for a device
  // that is not registered.
  using VirtualEntryFilter = bool (*)(const resource_table::VirtualResourceSpec&, bool, const resource_table::PathSet&,
                                      resource_table::VirtualTable);
  template <class Summary, class Make>
  std::vector<Summary> virtual_summaries(std::string_view caller, std::string_view sn, bool include_internal,
                                         VirtualEntryFilter keep, Make make) const;
  void release_real(std::string_view sn, std::string_view topic);
  void release_virtual(std::string_view device, std::string_view path);
  // Creates or joins the record of (sn, path); `resolution` holds the
  // paths being resolved on this chain (none for the typed entry).
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_inner(std::string_view sn, std::string_view path,
                                                                  const ClientRef& client, const Creation& how);
  // Resolves the required and optional dependencies of `spec` and calls its
  // handler; the stream references taken are in `taken` (given back on
  // failure).
  struct Started;
  kivo::Result<Started, SdkError> start_handler(std::string_view sn, const resource_table::VirtualResourceSpec& spec,
                                                const ClientRef& client, const Creation& how);
  void subscribe_optional_dependencies(std::string_view sn, const ClientRef& client,
                                       const resource_table::VirtualResourceSpec& spec,
                                       resource_table::DependencyValues& values);
  TapRelay start_virtual_forwarder(std::string path, kivo_client::stream::StreamReceiver output,
                                   kivo_client::stream::StreamSender sender);
  // Joins the global record of `key` under the map's read lock; none when
  // absent or when its tasks need starting again (`stopped`).
  std::optional<HubSubscription> join_global(const Key& key, bool after_lock, bool& stopped);
  // Joins the global record of `key` and starts again the merge forwarders
  // that stopped for lack of receivers (their source still open) and the
  // monitor; under the creation lock.
  std::optional<HubSubscription> restart_global(const Key& key);
  void spawn_merge(VirtualSubscription& rec, std::size_t index, const std::string& device, const std::string& path,
                   kivo_client::stream::StreamReceiver source);
  kivo::rt::JoinHandle<void> spawn_monitor(VirtualSubscription& rec, std::string path);
  // Every source of the global record was closed: no merge can start again.
  void close_global_output(const std::string& path, const std::shared_ptr<GlobalSources>& sources);
  // A device record whose handler ended and could not be started again.
  void close_virtual_output(const Key& key);
  // A record made while its device went away: treated as unregistration
  // would have treated it.
  void drop_if_unregistered(const Key& key, const std::shared_ptr<std::atomic<bool>>& flag);

  TableSource tables_;
  RateSource rates_;
  kivo::rt::Handle runtime_;

  mutable std::shared_mutex registry_m_;
  std::unordered_map<std::string, std::unique_ptr<RegisteredDevice>> registry_;
  mutable std::shared_mutex real_m_;
  Table<RealSubscription> real_;
  mutable std::shared_mutex virtual_m_;
  Table<VirtualSubscription> virtual_;
  // Serialises the creation of virtual and global subscriptions.
  std::recursive_mutex creation_lock_;
};

}  // namespace kivo_sdk::hub
