// The subscription hub as the device handle sees it: the registry of devices
// with their real and virtual resources, the shared real and virtual
// subscriptions, and the stream rates. The process has one real hub; tests
// use an in-memory one. Every call may be made from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/resource_summary.hpp"

namespace kivo_sdk::hub {

// The pseudo device global topics are served under.
inline constexpr std::string_view kGlobalDevice = "__global__";

// What the device handle reads of a virtual resource's definition in its
// device class's table.
struct VirtualResourceInfo {
  std::string path;
  std::uint16_t schema_id = 0;
  std::uint8_t access = 0;  // bit set as in a capability entry: 1 get, 2 set, 4 subscribe, 8 publish, 16 execute
  bool internal = false;
  bool global = false;
  bool can_sub() const noexcept { return (access & 4u) != 0; }
};

// What a subscription stands on: a device's own stream, a virtual resource
// of the device, or a global topic merged over devices. A release goes to
// the table of the kind that was subscribed.
enum class SubscriptionKind : std::uint8_t { Real = 0, Virtual = 1, Global = 2 };

// One reference to a shared subscription: its own receiver of the topic's
// raw messages, the shared record's flag that turns true once the device
// has been unregistered, the device stream's identifier (0 unless real) and
// the kind to hand back on release.
struct HubSubscription {
  kivo_client::stream::StreamReceiver receiver;
  std::shared_ptr<const std::atomic<bool>> disconnected;
  std::uint16_t stream_id = 0;
  SubscriptionKind kind = SubscriptionKind::Real;
};

// A virtual entry as a device's parameter and topic lists show it.
struct ListedVirtualEntry {
  std::string path;  // as the table has it
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool in_resources = false;  // in the resource (parameter) list
  bool in_topics = false;     // in the topic list
};

class SubscriptionHub {
 public:
  using ClientRef = std::shared_ptr<kivo_client::ClientDevice>;
  using PathSet = std::set<std::string>;

  virtual ~SubscriptionHub() = default;

  // ---- registry ----
  virtual void register_device(std::string_view sn, std::uint8_t device_class, params::SdkParamStore::Ptr store) = 0;
  virtual void set_device(std::string_view sn, ClientRef client) = 0;
  virtual void set_real_topics(std::string_view sn, PathSet paths) = 0;
  virtual void set_real_resources(std::string_view sn, PathSet paths) = 0;
  virtual void unregister_device(std::string_view sn) = 0;

  // ---- virtual resources of a device's class ----
  // The definition of the registered device's class with exactly this
  // path; none for an unregistered device.
  virtual std::optional<VirtualResourceInfo> virtual_resource(std::string_view sn, std::string_view path) const = 0;
  virtual std::vector<ResourceSummary> available_virtual_resources(std::string_view sn,
                                                                   bool include_internal) const = 0;
  virtual std::vector<TopicSummary> available_virtual_topics(std::string_view sn, bool include_internal) const = 0;
  // How the device's lists (without internal entries) show the virtual entry
  // whose path, one leading '/' removed, is `path`: as a resource, as a
  // topic, or not at all (none). The default asks for both lists; a hub
  // answers by lookup.
  virtual std::optional<ListedVirtualEntry> listed_virtual_entry(std::string_view sn, std::string_view path) const;

  // ---- subscriptions; every success holds one reference until release ----
  virtual kivo::Result<HubSubscription, SdkError> subscribe_real(std::string_view sn, std::string_view path,
                                                                 ClientRef client) = 0;
  virtual kivo::Result<HubSubscription, SdkError> subscribe_virtual_untyped(std::string_view sn, std::string_view path,
                                                                            ClientRef client) = 0;
  // The typed entry: the resource must carry the schema `schema_id` (of the
  // type named `type_name`) and grant subscribe.
  virtual kivo::Result<HubSubscription, SdkError> subscribe_virtual_typed(std::string_view sn, std::string_view path,
                                                                          ClientRef client, std::uint16_t schema_id,
                                                                          std::string_view type_name) = 0;
  // The merged subscription of a global topic over every registered device
  // that offers it (released under "__global__" with kind Global).
  virtual kivo::Result<HubSubscription, SdkError> subscribe_virtual_global(std::string_view path) = 0;
  // The definition of the global resource `path` of the first registered
  // device whose class offers it as global; none when no device does.
  virtual std::optional<VirtualResourceInfo> registered_global_resource(std::string_view path) const = 0;
  // The typed entry of the merged subscription: the global resource `path`
  // that registered_global_resource finds must declare T's schema; then
  // exactly what subscribe_virtual_global gives. PathNotFound (with an error
  // line) when no registered device offers it as global.
  template <class T>
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_global_typed(std::string_view path) {
    return subscribe_virtual_global_checked(path, kivo_core::SchemaTypeInfo<T>::kSchemaId,
                                            kivo_core::SchemaTypeInfo<T>::kQualifiedName);
  }
  // The body of every subscribe_virtual_global_typed<T>: `schema_id` and
  // `type_name` are T's.
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_global_checked(std::string_view path,
                                                                           std::uint16_t schema_id,
                                                                           std::string_view type_name);
  // One device's own contribution to the global resource `path`, not merged
  // (the resource must carry the schema `schema_id` of the type named
  // `type_name`); released under the device's own name. A hub without global
  // resources refuses it.
  virtual kivo::Result<HubSubscription, SdkError> subscribe_contribution(std::string_view sn, std::string_view path,
                                                                         ClientRef client, std::uint16_t schema_id,
                                                                         std::string_view type_name) {
    (void)sn;
    (void)client;
    (void)schema_id;
    (void)type_name;
    return kivo::err(SdkError::PathNotFound{std::string(path)});
  }
  // Gives one reference back; `device` is the serial number or "__global__",
  // `kind` the one the subscription was handed out with.
  virtual void release(std::string_view device, std::string_view path, SubscriptionKind kind) = 0;

  // ---- rates of real streams ----
  virtual kivo::Result<std::optional<std::uint16_t>, SdkError> stream_rate(std::string_view sn,
                                                                           std::string_view path) const = 0;
  // The rate the device applied (0 asks for the native rate).
  virtual kivo::Result<std::uint16_t, SdkError> set_stream_rate(std::string_view sn, std::string_view path,
                                                                std::uint16_t hz) = 0;

  // ---- hand models ----
  // The hand model of `user` for a side (slot 0 left, 1 right) changed on
  // disk: whatever holds the user's models reloads them. A hub without
  // virtual resources has nothing to reload.
  virtual void mark_user_hand_urdf_updated(std::string_view user, std::uint8_t slot) {
    (void)user;
    (void)slot;
  }
};

}  // namespace kivo_sdk::hub
