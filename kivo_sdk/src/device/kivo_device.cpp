// Creation, identity, path rules and the capability queries of a device handle.
#include "kivo_sdk/device/kivo_device.hpp"

#include <algorithm>
#include <set>

#include "kivo_client/device_class.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/comm_diag_poll.hpp"
#include "kivo_sdk/device/list_filters.hpp"
#include "kivo_sdk/users/registry.hpp"

namespace kivo_sdk::device {

namespace {

constexpr std::uint8_t kNativeHandClass = kivo_client::device_class::kHandGen1;
constexpr std::string_view kDefaultProtocol = "kivo-proto";

ResourceSummary summary_of(const kivo_client::CapabilityEntry& e) { return resource_summary(e); }

// Removes a single slash: "/a" becomes "a", but "//a" becomes "/a".
std::string_view drop_leading_slash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

// The class with the creation warnings.
std::uint8_t decide_class(const kivo_client::ClientDevice& client) {
  // The low byte of the model is the class. A model of 0x0102 is logged as out of range and
  // continues as class 0x02.
  if (auto info = client.device_info()) {
    if (info->model > 0xFF) {
      KIVO_WARN(kLogTarget, "Device type value exceeds supported range; virtual resource routing may be limited.");
    }
    return static_cast<std::uint8_t>(info->model & 0xFF);
  }
  if (client.backend_kind() == kivo_client::BackendKind::NativeHand) return kNativeHandClass;
  KIVO_WARN(kLogTarget, "Device info unavailable; using default device class. Virtual resources may not be available.");
  return 0;
}

// Falls back in two steps so that a device can be created despite a store that fails to load: a
// store marked unreadable for the current user, or an unbound one when that user cannot be
// determined either.
params::SdkParamStore::Ptr load_store(std::string_view sn, std::uint8_t device_class) {
  auto loaded = params::SdkParamStore::load_for_current_user(sn, device_class);
  if (loaded) return std::move(loaded).value();
  KIVO_WARN(kLogTarget, "Failed to load SdkParamStore for {}: {}, using empty store for current user", sn,
            loaded.error());
  auto user = users::UserRegistry::current_user_id();
  if (user) return params::SdkParamStore::unreadable(sn, device_class, *user, loaded.error().to_string());
  KIVO_LOG(::kivo::log::Level::Error, kLogTarget,
           "Failed to resolve current SDK user for {}: {}. Param persistence is disabled until user switch succeeds.",
           sn, user.error());
  return params::SdkParamStore::unbound(sn, device_class);
}

}  // namespace

// Turns the dotted spelling into the device's, for example "a.b.c" into "a/b/c". A path that
// already uses slashes stays as it is.
std::string device_form(std::string_view param_path) {
  std::string out(param_path);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

KivoDevice::Ptr KivoDevice::create(ClientRef client, std::shared_ptr<hub::SubscriptionHub> hub) {
  std::string sn = client->serial_number();
  const std::uint8_t device_class = decide_class(*client);
  auto store = load_store(sn, device_class);

  // The hub gets the same store object as the handle, so both work on one set of parameters.
  hub->register_device(sn, device_class, store);
  hub->set_device(sn, client);
  std::set<std::string> topics;
  std::set<std::string> all;
  // Sorts the paths into two sets: the subscribable ones, and all of them. A resource that can be
  // read but not subscribed to is in the second set alone.
  for (const auto& e : client->resources()) {
    if (e.can_sub()) topics.insert(e.path);
    all.insert(e.path);
  }
  hub->set_real_topics(sn, std::move(topics));
  hub->set_real_resources(sn, std::move(all));

  auto log_state = device_log_state_for(sn);
  // The serial number and the hub are moved from here on, so their uses have to stay above this
  // line. The client is copied because the poll below still needs it.
  auto device = std::make_shared<KivoDevice>(Private{}, std::move(sn), client, std::move(store), std::move(log_state),
                                             std::move(hub));
  device->start_log_loader();
  start_comm_diag_poll(client);
  return device;
}

KivoDevice::KivoDevice(Private, std::string sn, ClientRef client, params::SdkParamStore::Ptr store,
                       std::shared_ptr<DeviceLogState> log_state, std::shared_ptr<hub::SubscriptionHub> hub)
    : serial_number_(std::move(sn)),
      client_(std::move(client)),
      param_store_(std::move(store)),
      log_state_(std::move(log_state)),
      hub_(std::move(hub)) {}

// A successor, once set, is never replaced: the references latest() gave out
// stay valid for as long as this handle lives.
void KivoDevice::succeeded_by(Ptr next) const {
  // A handle that became its own successor would own itself and send latest() round in circles, so
  // that case is ignored along with null.
  if (!next || next.get() == this) return;
  std::lock_guard l(successor_lock_);
  if (!successor_) successor_ = std::move(next);
}

// Follows the chain to its end: with A succeeded by B and B by C, each of them returns C. One
// handle is locked at a time, and the guard stays on the old handle while the pointer moves on.
const KivoDevice& KivoDevice::latest() const {
  const KivoDevice* at = this;
  for (;;) {
    std::lock_guard l(at->successor_lock_);
    if (!at->successor_) return *at;
    at = at->successor_.get();
  }
}

// Returns an owning pointer, for callers that need the newest handle to outlive this one. The cast
// is needed because latest() gives a const reference.
KivoDevice::Ptr KivoDevice::latest_shared() const {
  return std::const_pointer_cast<KivoDevice>(latest().shared_from_this());
}

// A device that reports no info and one that reports an empty protocol both get the default name.
std::string KivoDevice::protocol_name() const {
  auto info = client_->device_info();
  if (!info || info->protocol.empty()) return std::string(kDefaultProtocol);
  return info->protocol;
}

// Follows the rule of decide_class without its warnings. It asks the client on each call, while
// the hub and the parameter store keep the class found at creation.
std::uint8_t KivoDevice::device_class() const {
  if (auto info = client_->device_info()) return static_cast<std::uint8_t>(info->model & 0xFF);
  return client_->backend_kind() == kivo_client::BackendKind::NativeHand ? kNativeHandClass : 0;
}

kivo::Result<kivo_client::time_sync::TimeSyncResult, SdkError> KivoDevice::sync_time() const {
  return client_->sync_time().map_err(SdkError::from_client_error);
}

// ---- capability queries ---------------------------------------------------------------------

std::optional<ResourceSummary> KivoDevice::resource_info(std::string_view path) const {
  // The capability keeps paths without their leading '/', and so does its lookup.
  auto entry = client_->lookup_resource(path);
  if (!entry) return std::nullopt;
  return summary_of(*entry);
}

bool KivoDevice::shadows(const ResourceSummary& real, std::uint16_t virtual_schema) {
  return shadows_virtual(real.can_sub, real.schema_id, virtual_schema);
}

std::vector<ResourceSummary> KivoDevice::list_resources(bool include_internal_real,
                                                        bool include_internal_virtual) const {
  // Real resources come first, followed by the virtual ones that no real entry shadows, so a
  // shadowed path is not listed twice.
  std::vector<ResourceSummary> out = visible_param_resources(client_->resources(), include_internal_real);
  auto kept =
      drop_shadowed_virtual_params(out, hub_->available_virtual_resources(serial_number_, include_internal_virtual));
  out.insert(out.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

std::vector<TopicSummary> KivoDevice::list_topics() const {
  std::vector<TopicSummary> out;
  for (const auto& e : client_->resources()) {
    // Leaves out internal entries and those that can be neither subscribed to nor published, such
    // as plain parameters.
    if (e.internal || !(e.can_sub() || e.can_pub())) continue;
    out.push_back(
        TopicSummary{e.path, e.schema_id, e.can_sub(), e.can_pub(), false, static_cast<std::uint8_t>(e.data_format)});
  }
  auto kept = drop_shadowed_virtual_topics(out, hub_->available_virtual_topics(serial_number_, false));
  out.insert(out.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

// Settles which side serves a path. Without a virtual definition the answer is false, without a
// real resource it is true, and with both the virtual one stays in use unless the real one can
// shadow it.
bool KivoDevice::uses_virtual_pipeline(std::string_view path) const {
  const auto virt = hub_->virtual_resource(serial_number_, path);
  if (!virt) return false;
  const auto real = resource_info(path);
  if (!real) return true;
  if (shadows(*real, virt->schema_id)) {
    KIVO_INFO(kLogTarget,
              "[{}] '{}' is provided by the device as a real resource; subscribing to it instead of the virtual "
              "pipeline",
              serial_number_, path);
    return false;
  }
  KIVO_WARN(kLogTarget,
            "[{}] device provides real resource '{}' but it cannot shadow the virtual definition (can_sub={}, "
            "schema_id=0x{:04x}, virtual output 0x{:04x}); keeping virtual subscription",
            serial_number_, path, real->can_sub, real->schema_id, virt->schema_id);
  return true;
}

// Asks uses_virtual_pipeline first, so a topic gets the class of the side that would serve it. A
// path known to neither side is UnknownTopic.
TopicClass KivoDevice::classify_topic(std::string_view path) const {
  if (uses_virtual_pipeline(path)) {
    const auto virt = hub_->virtual_resource(serial_number_, path);
    // The entry is looked up a second time because the check above returns just a bool, and it may
    // be gone by now. Global virtual resources are also reported as unknown here.
    if (!virt || virt->global) return TopicClass::UnknownTopic;
    return virt->internal ? TopicClass::InternalTopic : TopicClass::VirtualTopic;
  }
  const auto entry = client_->lookup_resource(path);
  if (!entry) return TopicClass::UnknownTopic;
  return entry->internal ? TopicClass::InternalTopic : TopicClass::RealTopic;
}

bool KivoDevice::names_only_a_topic(std::string_view path) const {
  // A disconnected device's call answers Disconnected itself; the hub no
  // longer knows the device.
  if (!is_connected()) return false;
  std::string wanted(drop_leading_slash(path));
  // Together with the slash removed above, "/a.b" is compared as "a/b".
  std::replace(wanted.begin(), wanted.end(), '.', '/');
  // The declared entry listed under that path (the capability map finds
  // paths with one leading '/' removed, as the lists compare them).
  std::optional<kivo_client::CapabilityEntry> declared;
  // A second leading slash would be removed by the lookup, so "//a" would wrongly match "a". Such
  // a path counts as not declared.
  if (!wanted.starts_with('/')) declared = client_->lookup_resource(wanted);
  // An internal entry is treated as if the device had not declared it, so it can neither make the
  // path a parameter nor a topic.
  if (declared && declared->internal) declared.reset();
  if (declared && (declared->can_get() || declared->can_set())) return false;  // a parameter
  const auto virt = hub_->listed_virtual_entry(serial_number_, wanted);
  // A listed declared entry of the same path hides the virtual one in the
  // parameter list when it streams the same schema.
  const bool hidden = virt && declared && declared->path == virt->path &&
                      shadows_virtual(declared->can_sub(), declared->schema_id, virt->schema_id);
  if (virt && virt->in_resources && (virt->can_get || virt->can_set) && !hidden) return false;  // a parameter
  if (declared && (declared->can_sub() || declared->can_pub())) return true;                    // a declared topic
  // No parameter and no declared topic was found, so the virtual entry decides; without one the
  // answer is false.
  return virt && virt->in_topics;
}

// Searches the parameter list first and the full list with internal entries second, so a match in
// the second pass alone means that the path exists but is not offered as a parameter. A request
// for "/a.b" matches a listed "a/b" or "/a/b".
ResourceLookup KivoDevice::resolve_resource_path(std::string_view path) const {
  const std::string wanted = device_form(drop_leading_slash(path));
  // The list is a temporary that lives until the loop ends, so the matching summary can be moved
  // out of it.
  for (auto& s : list_params()) {
    if (drop_leading_slash(s.path) == wanted) return ResourceFound{std::move(s)};
  }
  for (const auto& s : list_resources(true, true)) {
    if (drop_leading_slash(s.path) == wanted) return ResourceInternalOnly{};
  }
  return ResourceNotFound{};
}

}  // namespace kivo_sdk::device
