// KivoDevice: the SDK's handle of one connected device. Every GET, SET,
// SUBSCRIBE, PUBLISH and EXECUTE of a host program passes through one. It
// decides where a path lives (the device's own capability, the SDK's
// parameter store, or the subscription hub's virtual pipeline of the device
// class), applies the path rules and the access rights, and writes the
// parameter log.
//
// A handle never changes after creation and has no lock of its own; it may
// be used from any thread. Its log lines (target "kivo_sdk::device") start
// with the serial number in square brackets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/typed_subscribe.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/device/subscription.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/execute/operation_table.hpp"
#include "kivo_sdk/hub/subscription.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/paths/path_rules.hpp"
#include "kivo_sdk/types/resource_summary.hpp"

namespace kivo_sdk::device {

inline constexpr std::string_view kLogTarget = log_target::kDeviceTarget;

// Where a topic of a device lives, as the subscription entry points see it.
enum class TopicClass : std::uint8_t {
  RealTopic = 0,      // a public topic of the device itself
  VirtualTopic = 1,   // a public virtual topic of the device class
  InternalTopic = 2,  // an internal topic, real or virtual
  UnknownTopic = 3,   // no topic of this device (or a global topic)
};

// The answer of resolve_resource_path.
struct ResourceFound {
  ResourceSummary summary;
};
struct ResourceInternalOnly {};
struct ResourceNotFound {};
using ResourceLookup = std::variant<ResourceFound, ResourceInternalOnly, ResourceNotFound>;

struct ExecuteContext;  // execute_context.hpp

using kivo_sdk::paths::validate_param_path;
using kivo_sdk::paths::validate_topic_path;

// The device form of a parameter path: every '.' replaced by '/'.
std::string device_form(std::string_view param_path);

class KivoDevice : public std::enable_shared_from_this<KivoDevice> {
  struct Private {};

 public:
  using Ptr = std::shared_ptr<KivoDevice>;
  using ClientRef = std::shared_ptr<kivo_client::ClientDevice>;
  using Bytes = std::vector<std::uint8_t>;
  using Unit = kivo::Unit;

  // Builds the handle: decides the device class, loads the current user's
  // parameter store (falling back to an empty store, bound to nobody when
  // no user resolves), registers the device with the hub, takes the serial
  // number's device-log state and starts the device's background tasks (the
  // device-log loader, the comm-diag poll). Never fails.
  static Ptr create(ClientRef client, std::shared_ptr<hub::SubscriptionHub> hub);

  KivoDevice(Private, std::string sn, ClientRef client, params::SdkParamStore::Ptr store,
             std::shared_ptr<DeviceLogState> log_state, std::shared_ptr<hub::SubscriptionHub> hub);

  // ---- identity ----
  const std::string& serial_number() const noexcept { return serial_number_; }
  const std::string& name() const noexcept { return client_->name(); }
  std::optional<kivo_client::device::DeviceInfo> device_info() const { return client_->device_info(); }
  std::string protocol_name() const;
  std::uint8_t device_class() const;
  bool is_connected() const { return client_->is_connected(); }
  kivo::Result<kivo_client::time_sync::TimeSyncResult, SdkError> sync_time() const;
  // Resets the serial number's device-log state, so that the next connection
  // loads the device log again, then disconnects the device by its
  // registered name through the process's SDK manager (user initiated). With
  // `only_this_client`, a device connected later under the same name stays.
  // The handle stays valid; later operations fail with Disconnected.
  kivo::Result<Unit, SdkError> disconnect(bool only_this_client = false) const;
  const ClientRef& client() const noexcept { return client_; }
  // Succession: when the link behind this handle went down and this
  // process's takeover connected the same device again under the same name,
  // the handle of that new connection is this one's successor. latest()
  // follows the successors to the one that came last (this handle when there
  // is none); what a successor holds lives as long as this handle.
  void succeeded_by(Ptr next) const;
  const KivoDevice& latest() const;
  Ptr latest_shared() const;
  // The in-process hand driver behind this handle when it is exactly of type
  // Hand, else null (another back-end, or another driver type).
  template <class Hand>
  Hand* native_hand() const {
    const auto any = client_->native_hand_any();
    return any ? any->template downcast<Hand>() : nullptr;
  }
  const params::SdkParamStore::Ptr& param_store() const noexcept { return param_store_; }
  const std::shared_ptr<DeviceLogState>& log_state() const noexcept { return log_state_; }
  // The subscription hub the device is registered with.
  const std::shared_ptr<hub::SubscriptionHub>& hub() const noexcept { return hub_; }

  // Starts the device-log loader when the device offers a subscribable
  // "log"; a loader still running for this client device is kept.
  void start_log_loader() const;

  // ---- capability queries; nothing goes to the device ----
  std::optional<ResourceSummary> resource_info(std::string_view path) const;
  std::vector<ResourceSummary> list_resources(bool include_internal_real, bool include_internal_virtual) const;
  std::vector<ResourceSummary> list_params() const { return list_resources(false, false); }
  std::vector<TopicSummary> list_topics() const;
  TopicClass classify_topic(std::string_view path) const;
  bool uses_virtual_pipeline(std::string_view path) const;
  ResourceLookup resolve_resource_path(std::string_view path) const;
  // The refusal of GET, SET and EXECUTE on a topic: the path (one leading
  // '/' removed, dots made slashes) names none of the parameters of
  // list_params() but one of the topics of list_topics(). Decided by lookup
  // in the device's capabilities and its class table, before any traffic
  // and without building either list; false for a disconnected device.
  bool names_only_a_topic(std::string_view path) const;

  // ---- parameters ----
  // Typed access for the value types the SDK reads and writes; the device's
  // own parameters go over the link, the others to the parameter store.
  template <class T>
  kivo::Result<T, SdkError> get(std::string_view path) const;
  template <class T>
  kivo::Result<Unit, SdkError> set(std::string_view path, T value) const;
  // Payload bytes as they are, no access test and no log: a device parameter
  // over the link; a listed SDK parameter of the device class (one the
  // device does not declare itself) from the parameter store, in the postcard
  // form of its row's schema (a SET decodes it and saves as the typed SET
  // does; the hand-model path keeps the checks of set_hand_model_path).
  kivo::Result<Bytes, SdkError> get_raw(std::string_view path) const;
  kivo::Result<Unit, SdkError> set_raw(std::string_view path, std::span<const std::uint8_t> bytes) const;
  // set_raw with the parameter-log line.
  kivo::Result<Unit, SdkError> set_raw_logged(std::string_view path, std::span<const std::uint8_t> bytes) const;
  // Stores an f64 SDK parameter in the parameter store, never on the device,
  // with the parameter-log line of a SET; no connection needed.
  kivo::Result<Unit, SdkError> set_param_logged(std::string_view key, double value) const;
  // Sets "calibration.hand_model_path" to a readable file (named SDK users only).
  kivo::Result<Unit, SdkError> set_hand_model_path(std::string_view path) const;

  // ---- streams and actions ----
  kivo::Result<UntypedSubscription, SdkError> subscribe_untyped(std::string_view path) const;
  // The hub's typed handle: a virtual topic through the hub's typed entry
  // (the schema of T and the subscribe right), a real one after the
  // capability's subscribe right and schema (0 or T's, whatever the data
  // format), with the resource's data format; a virtual one has format 0.
  template <class T>
  kivo::Result<hub::Subscription<T>, SdkError> subscribe(std::string_view path) const;
  kivo::Result<kivo_client::stream::RawStream, SdkError> subscribe_raw(std::string_view path) const;
  // What client processes publish on `path`, decoded as T: after the path
  // rule, the resource's publish right and schema (0 or T's; a byte vector
  // also takes a little-endian resource) and a Zenoh back-end, the client's
  // typed stream of the path. Dropping the stream ends the observation.
  template <class T>
  kivo::Result<kivo_client::stream::Stream<T>, SdkError> observe_published(std::string_view path) const;
  kivo::Result<kivo_client::RawPublisher, SdkError> open_publisher(std::string_view path) const;
  // Runs the device action `name`: writes true to the resource "/{name}".
  kivo::Result<Unit, SdkError> execute(std::string_view name) const;
  // Runs the named operation of `request` (execute_context.hpp): checks its
  // parameter names and the device type, then runs the SDK operation's
  // executor (operations.hpp) or, for any other name, the device action of
  // that name. Nothing happens until the task is first polled; dropping it
  // stops the operation.
  kivo::rt::Task<kivo::Result<execute::ExecuteOutcome, SdkError>> execute_with_params(ExecuteContext request) const;

 private:
  // A typed subscription gives the schema and the name of its type.
  kivo::Result<hub::HubSubscription, SdkError> open_subscription(std::string_view path,
                                                                 std::optional<std::uint16_t> schema,
                                                                 std::string_view type_name,
                                                                 std::uint8_t* data_format) const;
  // The checks of observe_published before the stream opens, and the SDK
  // error of a client failure to open it.
  kivo::Result<Unit, SdkError> check_observation(std::string_view path, std::uint16_t schema) const;
  static SdkError observation_error(kivo_client::ClientError e, std::string_view path);
  void check_deprecated_param(std::string_view path) const;
  kivo::Result<Unit, SdkError> check_default_user_hand_model() const;
  void reapply_stream_rate(std::string_view device_path) const;
  // Whether the real entry `path` may stand in for the virtual resource.
  static bool shadows(const ResourceSummary& real, std::uint16_t virtual_schema);

  // The schema of the listed SDK parameter row `path` (dotted), or none when
  // the device declares the path itself or it is no such row.
  std::optional<std::uint16_t> store_row_schema(std::string_view path) const;
  template <class T>
  kivo::Result<T, SdkError> get_store(std::string_view path) const;
  template <class T>
  kivo::Result<Unit, SdkError> set_store(std::string_view path, const T& value) const;

  std::string serial_number_;
  ClientRef client_;
  params::SdkParamStore::Ptr param_store_;
  std::shared_ptr<DeviceLogState> log_state_;
  std::shared_ptr<hub::SubscriptionHub> hub_;
  mutable std::mutex successor_lock_;
  mutable Ptr successor_;
};

// The value types of the typed parameter access (u16: the native-rate gears).
#define KIVO_DEVICE_GET_TYPES(X)                        \
  X(::kivo_core::schemas::String)                       \
  X(::kivo_core::schemas::MitParams)                    \
  X(::kivo_core::schemas::EffortLimitVec)               \
  X(::kivo_core::schemas::HandCommunicationDiagnostics) \
  X(::kivo_core::schemas::u8)                           \
  X(::kivo_core::schemas::u32)
#define KIVO_DEVICE_SET_TYPES(X)          \
  X(::kivo_core::schemas::String)         \
  X(::kivo_core::schemas::MitParams)      \
  X(::kivo_core::schemas::EffortLimitVec) \
  X(::kivo_core::schemas::u16)            \
  X(::kivo_core::schemas::f64)

#define KIVO_DEVICE_EXTERN_GET(T) extern template kivo::Result<T, SdkError> KivoDevice::get<T>(std::string_view) const;
#define KIVO_DEVICE_EXTERN_SET(T) \
  extern template kivo::Result<kivo::Unit, SdkError> KivoDevice::set<T>(std::string_view, T) const;
KIVO_DEVICE_GET_TYPES(KIVO_DEVICE_EXTERN_GET)
KIVO_DEVICE_SET_TYPES(KIVO_DEVICE_EXTERN_SET)
#undef KIVO_DEVICE_EXTERN_GET
#undef KIVO_DEVICE_EXTERN_SET

template <class T>
kivo::Result<hub::Subscription<T>, SdkError> KivoDevice::subscribe(std::string_view path) const {
  std::uint8_t format = 0;
  auto parts = KIVO_TRY(open_subscription(path, kivo_core::SchemaTypeInfo<T>::kSchemaId,
                                          kivo_core::SchemaTypeInfo<T>::kQualifiedName, &format));
  return hub::Subscription<T>::from_parts(std::move(parts), std::string(path), serial_number_, hub_, format);
}

template <class T>
kivo::Result<kivo_client::stream::Stream<T>, SdkError> KivoDevice::observe_published(std::string_view path) const {
  KIVO_TRY(check_observation(path, kivo_core::SchemaTypeInfo<T>::kSchemaId));
  auto stream = kivo_client::device::subscribe_typed<T>(*client_, path);
  if (!stream) return kivo::err(observation_error(std::move(stream).error(), path));
  return std::move(stream).value();
}

}  // namespace kivo_sdk::device
