// The hub's construction (its records are complete here), its device
// registry and the per-device queries over the virtual-resource tables.
#include <algorithm>
#include <mutex>

#include "hub/records.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/hub/hub.hpp"

namespace kivo_sdk::hub {

// Either source may be empty: `table_of` and `set_stream_rate` test for that before calling them
// and go on with an empty table.
Hub::Hub(TableSource tables, RateSource rates, kivo::rt::Handle runtime)
    : tables_(std::move(tables)), rates_(std::move(rates)), runtime_(std::move(runtime)) {}

Hub::~Hub() = default;

// With no table source the result is an empty table, so every path lookup misses and the lists of
// virtual entries come out empty.
resource_table::VirtualTable Hub::table_of(std::uint8_t device_class) const {
  return tables_ ? tables_(device_class) : resource_table::VirtualTable{};
}

// ---- registry ----------------------------------------------------------------------------------

void Hub::register_device(std::string_view sn, std::uint8_t device_class, params::SdkParamStore::Ptr store) {
  // Built before the lock is taken, so the allocation doesn't hold up readers of the registry.
  auto record = std::make_unique<RegisteredDevice>();
  record->sdk_param_store = std::move(store);
  record->device_class = device_class;
  std::unique_ptr<RegisteredDevice> replaced;  // dropped after the lock
  // Declared after `replaced`, so it is destroyed first: the old record, with its client and
  // store, is torn down with the registry unlocked.
  std::unique_lock lock(registry_m_);
  // A new serial number gets an empty slot here, a known one its old record. Registering twice
  // therefore replaces the whole record: client, topics and resources set earlier are gone until
  // their setters run again.
  auto& slot = registry_[std::string(sn)];
  replaced = std::move(slot);
  slot = std::move(record);
}

namespace {

// Shared body of the three setters: runs `apply` on the device's record under the exclusive lock.
// A device that isn't registered gets a warning and no record, so a setter has effect only after
// `register_device`.
template <class Registry, class Apply>
void update_registered(std::shared_mutex& m, Registry& registry, std::string_view sn, std::string_view op,
                       Apply&& apply) {
  std::unique_lock lock(m);
  auto it = registry.find(std::string(sn));
  if (it == registry.end()) {
    KIVO_WARN(kHubLogTarget, "{}: device '{}' not registered", op, sn);
    return;
  }
  apply(*it->second);
}

}  // namespace

// The swap puts the old client into the parameter, which dies when this method returns, after the
// helper has let go of the lock. A plain assignment would destroy the old client under the lock.
void Hub::set_device(std::string_view sn, ClientRef client) {
  update_registered(registry_m_, registry_, sn, "set_device",
                    [&](RegisteredDevice& d) { std::swap(d.device, client); });
}

// Replaces the whole set. `start_handler` uses it to decide which dependencies are subscribed as
// device streams, and `stream_rate` to tell real topics from other paths.
void Hub::set_real_topics(std::string_view sn, resource_table::PathSet paths) {
  update_registered(registry_m_, registry_, sn, "set_real_topics",
                    [&](RegisteredDevice& d) { std::swap(d.real_topics, paths); });
}

// Replaces the whole set that dependency checks, both lists and optional dependencies read.
// Subscriptions that already run are not looked at again.
void Hub::set_real_resources(std::string_view sn, resource_table::PathSet paths) {
  update_registered(registry_m_, registry_, sn, "set_real_resources",
                    [&](RegisteredDevice& d) { std::swap(d.real_resources, paths); });
}

// Returns the device class by value, copied while the lock is held, so the caller may use it after
// the device has been unregistered.
kivo::Result<std::uint8_t, SdkError> Hub::device_routing(std::string_view sn) const {
  std::shared_lock lock(registry_m_);
  auto it = registry_.find(std::string(sn));
  if (it == registry_.end()) {
    KIVO_ERROR(kHubLogTarget, "device routing lookup: device '{}' not registered", sn);
    return kivo::err(SdkError::Internal{fmt::format("Device '{}' not registered", sn)});
  }
  return it->second->device_class;
}

// Gives null for an unknown device instead of an error, and logs nothing; callers such as
// `start_handler` must test for it.
params::SdkParamStore::Ptr Hub::sdk_param_store(std::string_view sn) const {
  std::shared_lock lock(registry_m_);
  auto it = registry_.find(std::string(sn));
  return it == registry_.end() ? nullptr : it->second->sdk_param_store;
}

bool Hub::is_registered(std::string_view sn) const {
  std::shared_lock lock(registry_m_);
  return registry_.count(std::string(sn)) != 0;
}

// Only the class is read under the lock; the table lookup runs after it. An unknown device gives
// false, the same answer as a path missing from the table, and only the warning tells them apart.
bool Hub::is_virtual_resource(std::string_view sn, std::string_view path) const {
  std::optional<std::uint8_t> cls;
  {
    std::shared_lock lock(registry_m_);
    auto it = registry_.find(std::string(sn));
    if (it != registry_.end()) cls = it->second->device_class;
  }
  if (!cls) {
    KIVO_WARN(kHubLogTarget, "is_virtual_resource: device '{}' not registered", sn);
    return false;
  }
  return resource_table::find_in_table(table_of(*cls), path) != nullptr;
}

// Empty for an unknown device as well as for an unknown path, since both come back empty from
// `virtual_resource`.
std::optional<std::uint16_t> Hub::virtual_schema_id(std::string_view sn, std::string_view path) const {
  const auto info = virtual_resource(sn, path);
  if (!info) return std::nullopt;
  return info->schema_id;
}

// Looks up in the same two steps as `is_virtual_resource`, but stays silent for an unknown device.
// Neither `internal` entries nor those with unmet dependencies are held back: this is the table's
// content, not what is available.
std::optional<VirtualResourceInfo> Hub::virtual_resource(std::string_view sn, std::string_view path) const {
  std::optional<std::uint8_t> cls;
  {
    std::shared_lock lock(registry_m_);
    auto it = registry_.find(std::string(sn));
    if (it == registry_.end()) return std::nullopt;
    cls = it->second->device_class;
  }
  const auto* e = resource_table::find_in_table(table_of(*cls), path);
  if (!e) return std::nullopt;
  return VirtualResourceInfo{e->path, e->schema_id, e->access, e->internal, e->global};
}

// Common walk behind both lists: `keep` picks the entries and `make` turns each into its summary,
// in table order. The lock is held throughout because `keep` reads the record's `real_resources`
// through a reference. The table source and both callbacks thus run under the registry lock and
// must not call a method that takes it.
template <class Summary, class Make>
std::vector<Summary> Hub::virtual_summaries(std::string_view caller, std::string_view sn, bool include_internal,
                                            VirtualEntryFilter keep, Make make) const {
  std::vector<Summary> out;
  std::shared_lock lock(registry_m_);
  auto it = registry_.find(std::string(sn));
  if (it == registry_.end()) {
    KIVO_WARN(kHubLogTarget, "{}: device '{}' not registered", caller, sn);
    return out;
  }
  const auto& d = *it->second;
  const auto table = table_of(d.device_class);
  for (const auto& e : table) {
    // The filter gets the whole table as well as the entry, since a dependency may itself be
    // virtual and has to be resolved there.
    if (!keep(e, include_internal, d.real_resources, table)) continue;
    out.push_back(make(e));
  }
  return out;
}

// Lists subscribable entries whose dependencies can be met. An entry that only supports Get is
// left out here but can still appear in `available_virtual_resources`.
std::vector<TopicSummary> Hub::available_virtual_topics(std::string_view sn, bool include_internal) const {
  return virtual_summaries<TopicSummary>(
      "available_virtual_topics", sn, include_internal, virtual_topic_filter,
      [](const resource_table::VirtualResourceSpec& e) {
        return TopicSummary{
            e.path, e.schema_id, e.is_subscribable(), e.supports(resource_table::ResourceAccess::Publish), e.global, 0};
      });
}

// Needs no subscribe support, so this list contains whatever `available_virtual_topics` returns
// for the same arguments, plus entries that can only be read, set, published or executed.
std::vector<ResourceSummary> Hub::available_virtual_resources(std::string_view sn, bool include_internal) const {
  return virtual_summaries<ResourceSummary>("available_virtual_resources", sn, include_internal,
                                            virtual_resource_filter, [](const resource_table::VirtualResourceSpec& e) {
                                              return ResourceSummary{
                                                  e.path,
                                                  e.schema_id,
                                                  e.supports(resource_table::ResourceAccess::Get),
                                                  e.supports(resource_table::ResourceAccess::Set),
                                                  e.supports(resource_table::ResourceAccess::Subscribe),
                                                  e.supports(resource_table::ResourceAccess::Publish),
                                                  e.supports(resource_table::ResourceAccess::Execute),
                                                  0};
                                            });
}

// Answers for one path what the two lists would say, without building them. `path` is given
// without its leading slash: for a table path "/a/b", "a/b" matches and "/a/b" does not.
std::optional<ListedVirtualEntry> Hub::listed_virtual_entry(std::string_view sn, std::string_view path) const {
  std::shared_lock lock(registry_m_);
  auto it = registry_.find(std::string(sn));
  if (it == registry_.end()) {
    KIVO_WARN(kHubLogTarget, "listed_virtual_entry: device '{}' not registered", sn);
    return std::nullopt;
  }
  const auto& d = *it->second;
  const auto table = table_of(d.device_class);
  for (const auto& e : table) {
    std::string_view p = e.path;
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p != path) continue;
    // The filters of the two lists; the topic filter logs a failing check.
    const bool in_resources = virtual_resource_filter(e, false, d.real_resources, table);
    // The topic filter asks for all that the resource filter asks and for subscribability too, so
    // it can only pass when the first did. Testing `in_resources` first also avoids a repeated
    // dependency walk and its log line.
    const bool in_topics = in_resources && virtual_topic_filter(e, false, d.real_resources, table);
    // The first entry with this path decides; when it is filtered out, later entries are not
    // tried.
    if (!in_resources) return std::nullopt;
    return ListedVirtualEntry{e.path,
                              e.schema_id,
                              e.supports(resource_table::ResourceAccess::Get),
                              e.supports(resource_table::ResourceAccess::Set),
                              e.is_subscribable(),
                              in_resources,
                              in_topics};
  }
  return std::nullopt;
}

// ---- removal -----------------------------------------------------------------------------------

namespace {

// Takes every record of device `sn` out of `table`: each is marked
// disconnected, then `stop(path, record)` stops it (and may take it over)
// before its entry is erased.
template <class Records, class Stop>
void drop_device_records(Records& table, std::string_view sn, Stop stop) {
  // The iterator moves on only past records of other devices; after a removal, `erase` already
  // returns the next one.
  for (auto it = table.begin(); it != table.end();) {
    if (it->first.first != sn) {
      ++it;
      continue;
    }
    // Must come before `stop`, which may move the record away and leave a null pointer in the map.
    // Subscribers share the flag, so they still see it once the record is gone and report
    // `Disconnected`.
    it->second->disconnected->exchange(true);
    stop(it->first.second, it->second);
    it = table.erase(it);
  }
}

}  // namespace

// Removes the device from the registry first, so that new lookups fail, then drops its real and
// its virtual records. The three locks are taken one after another and never together. An unknown
// device is no error; leftover subscription records are still cleared.
void Hub::unregister_device(std::string_view sn) {
  {
    std::unique_ptr<RegisteredDevice> removed;  // dropped after the lock
    std::unique_lock lock(registry_m_);
    auto it = registry_.find(std::string(sn));
    if (it != registry_.end()) {
      removed = std::move(it->second);
      registry_.erase(it);
      KIVO_DEBUG(kHubLogTarget, "unregister_device: device '{}' removed from hub", sn);
    }
  }
  {
    // Dropped after the lock: each ends its relay and cancels its stream.
    std::vector<std::unique_ptr<RealSubscription>> removed;
    std::unique_lock lock(real_m_);
    drop_device_records(real_, sn, [&](const std::string& path, std::unique_ptr<RealSubscription>& rec) {
      KIVO_DEBUG(kHubLogTarget, "unregister_device: aborted stale subscription for '{}' on '{}' (stream_id={})", path,
                 sn, rec->stream_id);
      removed.push_back(std::move(rec));
    });
  }
  {
    // The dependency references of these records are not given back one by one: the device's real
    // records were dropped above, and its virtual ones go in this same pass.
    std::unique_lock lock(virtual_m_);
    drop_device_records(virtual_, sn, [sn](const std::string& path, std::unique_ptr<VirtualSubscription>& rec) {
      rec->forwarder.abort();
      rec->relay.abort();
      for (auto& t : rec->tasks) t.abort();
      KIVO_DEBUG(kHubLogTarget, "unregister_device: aborted stale virtual subscription for '{}' on '{}'", path, sn);
    });
  }
}

// Counts records over all devices, not subscribers: three subscribers sharing one stream count as
// one.
std::size_t Hub::real_subscription_count() const {
  std::shared_lock lock(real_m_);
  return real_.size();
}

// Also includes records whose forwarder has stopped, since those stay in the map until released,
// restarted or dropped with their device.
std::size_t Hub::virtual_subscription_count() const {
  std::shared_lock lock(virtual_m_);
  return virtual_.size();
}

}  // namespace kivo_sdk::hub
