// Virtual subscriptions: one shared record per (device, path) whose handler
// computes the resource from the device's other resources; its forwarder, a
// relay on the thread that sends the handler's output, moves that output
// into the record's channel. Creation is serialised by the creation lock;
// joining takes only the map's read lock.
#include <sstream>
#include <utility>

#include "hub/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::hub {

namespace {

using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_client::stream::StreamSender;

// Gives the handler the value as printed TOML text, not in a binary form: the integer 42 arrives
// as the two characters "42".
std::vector<std::uint8_t> toml_text(const toml::node& node) {
  std::ostringstream os;
  node.visit([&](const auto& v) { os << v; });
  const std::string text = os.str();
  return {text.begin(), text.end()};
}

// Such entries have a value but no stream, so `start_handler` reads them from the parameter store
// instead of subscribing to them.
bool is_param_entry(const resource_table::VirtualResourceSpec& e) {
  return (e.supports(resource_table::ResourceAccess::Get) || e.supports(resource_table::ResourceAccess::Set)) &&
         !e.is_subscribable();
}

// The forwarder's step: each output message into the record's channel, until
// the record's channel has no receiver left.
TapRelay::Next forward_virtual_message(const std::string& path, const StreamSender& sender,
                                       const SharedBytes& message) {
  // Stopping leaves the record in the map with a finished relay; the next subscriber finds it in
  // that state and has the handler started again.
  if (sender.receiver_count() == 0) {
    KIVO_DEBUG(kHubLogTarget, "Virtual subscription '{}': no receivers, stopping forwarder", path);
    return TapRelay::Next::Stop;
  }
  // The last receiver may leave between the count and this send. That is only traced, and the next
  // message stops the forwarder.
  if (!sender.send(message).ok()) {
    KIVO_TRACE(kHubLogTarget, "Virtual subscription '{}': send failed (no receivers): {}", path, "channel closed");
  }
  return TapRelay::Next::Continue;
}

}  // namespace

// How a creation was entered: the untyped entry carries the chain of paths
// being resolved; the typed one has none and checks the schema.
struct Hub::Creation {
  // Borrowed from the stack of `subscribe_virtual_untyped`, so it is valid only during that call.
  // Null marks a typed creation, the only kind for which `schema_id` and `type_name` are filled
  // in.
  std::set<std::string, std::less<>>* resolution = nullptr;
  std::uint16_t schema_id = 0;
  std::string_view type_name;
  bool typed() const noexcept { return resolution == nullptr; }
};

// What `start_handler` hands over: the handler's output, receivers that must stay alive with the
// record, and the references taken on dependencies. Whoever gets it must store or release `taken`,
// or the dependencies stay counted.
struct Hub::Started {
  std::optional<StreamReceiver> output;
  std::vector<StreamReceiver> kept;
  std::vector<std::pair<std::string, SubscriptionKind>> taken;
};

// Starts a new chain that every nested dependency of this request shares, which is how a cycle is
// noticed.
kivo::Result<HubSubscription, SdkError> Hub::subscribe_virtual_untyped(std::string_view sn, std::string_view path,
                                                                       ClientRef client) {
  std::set<std::string, std::less<>> resolution;
  Creation how;
  how.resolution = &resolution;
  return subscribe_virtual_inner(sn, path, client, how);
}

// The schema and subscribability checks apply to this path alone; its virtual dependencies are
// subscribed through the untyped entry.
kivo::Result<HubSubscription, SdkError> Hub::subscribe_virtual_typed(std::string_view sn, std::string_view path,
                                                                     ClientRef client, std::uint16_t schema_id,
                                                                     std::string_view type_name) {
  Creation how;
  how.schema_id = schema_id;
  how.type_name = type_name;
  return subscribe_virtual_inner(sn, path, client, how);
}

// Joins a running record if there is one, otherwise starts the handler and either revives the
// stopped record or makes a new one. Each success adds one reference, which the caller must give
// back through `release_virtual`.
kivo::Result<HubSubscription, SdkError> Hub::subscribe_virtual_inner(std::string_view sn, std::string_view path,
                                                                     const ClientRef& client, const Creation& how) {
  // The path stays on the chain while its own resolution runs.
  struct OnChain {
    OnChain(std::set<std::string, std::less<>>* c, std::string p) : chain(c), path(std::move(p)) {}
    OnChain(const OnChain&) = delete;
    OnChain& operator=(const OnChain&) = delete;
    // Runs on each way out, errors included, so a path used by two branches of the dependencies
    // isn't taken for a cycle.
    ~OnChain() { chain->erase(path); }
    std::set<std::string, std::less<>>* chain;
    std::string path;
  };
  std::optional<OnChain> on_chain;
  if (!how.typed()) {
    // Tested before any join. With A needing B and B needing A, the chain holds A and B when A
    // comes round again, and the request fails instead of recursing without end.
    if (how.resolution->count(path) != 0) {
      return kivo::err(SdkError::Internal{fmt::format("Circular dependency detected: '{}' depends on itself", path)});
    }
    how.resolution->emplace(path);
    on_chain.emplace(how.resolution, std::string(path));
  }

  const std::uint8_t cls = KIVO_TRY(device_routing(sn));
  const resource_table::VirtualTable table = table_of(cls);
  const resource_table::VirtualResourceSpec* spec = resource_table::find_in_table(table, path);
  if (!spec) return kivo::err(SdkError::PathNotFound{std::string(path)});
  if (how.typed()) {
    if (spec->schema_id != how.schema_id) {
      return kivo::err(SdkError::Internal{fmt::format("Type mismatch for '{}': expected {}, got {}", path,
                                                      kivo_core::schema_type_name(spec->schema_id), how.type_name)});
    }
    if (!spec->is_subscribable()) {
      return kivo::err(SdkError::Internal{fmt::format("Virtual resource '{}' is not subscribable", path)});
    }
  }

  const Key key{std::string(sn), std::string(path)};
  const auto log_reuse = [&](std::uint64_t count, bool after_lock) {
    const char* how_joined =
        how.typed() ? (after_lock ? ", after lock" : "") : (after_lock ? ", double-check recursive" : ", recursive");
    KIVO_DEBUG(kHubLogTarget, "Reusing virtual subscription for '{}' on device '{}' (ref_count={}{})", path, sn, count,
               how_joined);
  };
  // Joins a record whose forwarder still runs; `ended` tells of one whose
  // forwarder has stopped, which only a creation may restart.
  bool ended = false;
  const auto join = [&](bool after_lock) -> std::optional<HubSubscription> {
    // A shared lock is enough, as the count is atomic and removal needs the exclusive lock: a
    // record found here can't vanish before its count is raised.
    std::shared_lock lock(virtual_m_);
    auto it = virtual_.find(key);
    // Reset on each call, so the join under the creation lock replaces what the first one saw.
    ended = false;
    if (it == virtual_.end()) return std::nullopt;
    auto& rec = *it->second;
    if (rec.relay.is_finished()) {
      ended = true;
      return std::nullopt;
    }
    // `fetch_add` returns the old value, so 1 is added for the log: a count of 2 becomes 3 and is
    // logged as 3.
    log_reuse(rec.ref_count.fetch_add(1) + 1, after_lock);
    return HubSubscription{rec.sender.subscribe(), rec.disconnected, 0, SubscriptionKind::Virtual};
  };
  if (auto joined = join(false)) return std::move(*joined);

  // Held until the method returns, while virtual dependencies come back through this method on the
  // same thread; the lock must therefore admit its holder again.
  std::unique_lock creation(creation_lock_);
  // Another thread may have created or revived the record while this one waited for the lock; a
  // second handler for the same key would be wasted.
  if (auto joined = join(true)) return std::move(*joined);

  // A record whose handler ended and cannot be started again closes its
  // output, so its subscribers see the end instead of waiting for ever.
  const auto refuse = [&](SdkError e) -> kivo::Result<HubSubscription, SdkError> {
    if (ended) close_virtual_output(key);
    return kivo::err(std::move(e));
  };
  const std::string_view entry = how.typed() ? "subscribe_virtual" : "subscribe_virtual_untyped_inner";
  {
    // The device is looked up again, since it may have been unregistered after `device_routing`
    // answered.
    std::shared_lock lock(registry_m_);
    auto it = registry_.find(std::string(sn));
    if (it == registry_.end()) {
      lock.unlock();
      KIVO_ERROR(kHubLogTarget, "{}: device '{}' not registered during dependency check", entry, sn);
      return refuse(SdkError::Internal{fmt::format("Device '{}' not registered", sn)});
    }
    for (const auto& dep : spec->dependencies) {
      // Looks at direct dependencies only; deeper ones are checked when they are subscribed
      // themselves.
      if (it->second->real_resources.count(dep) == 0 && !resource_table::find_in_table(table, dep)) {
        // Unlocked first, because `refuse` may take the lock of the virtual records and the two
        // are not meant to be held together here.
        lock.unlock();
        return refuse(SdkError::DependencyNotMet{std::string(path), dep});
      }
    }
  }
  if (!spec->handler) {
    return refuse(SdkError::Internal{fmt::format("No handler for virtual resource '{}'", path)});
  }

  // Runs with neither the registry nor the record lock held by this method, as it takes both along
  // the way and calls the device and the handler.
  auto restarted = start_handler(sn, *spec, client, how);
  if (!restarted) return refuse(std::move(restarted).error());
  auto started = std::move(restarted).value();

  if (ended) {
    // The record's handler has stopped: start it again in place, forwarding
    // into the same channel, so that its subscribers, old and new, get data
    // again; its count and receivers stay as they are.
    std::vector<std::pair<std::string, SubscriptionKind>> previous;
    std::optional<HubSubscription> joined;
    {
      std::unique_lock lock(virtual_m_);
      if (auto it = virtual_.find(key); it != virtual_.end()) {
        auto& rec = *it->second;
        log_reuse(rec.ref_count.fetch_add(1) + 1, true);
        // The joiner's receiver first: a forwarder that starts without one stops.
        joined.emplace(HubSubscription{rec.sender.subscribe(), rec.disconnected, 0, SubscriptionKind::Virtual});
        // Lets `close_virtual_output` act again if this new run ends as well and can't be
        // restarted.
        rec.output_closed = false;
        rec.relay = start_virtual_forwarder(key.second, std::move(*started.output), rec.sender);
        // The old references are set aside and released below, after the new ones were taken. A
        // dependency used by this record alone thus goes from 1 to 2 and back to 1; releasing
        // first would drop it to 0 and tear it down.
        previous = std::exchange(rec.dependency_refs, std::move(started.taken));
        rec.kept_receivers = std::move(started.kept);
      } else {
        previous = std::move(started.taken);  // gone meanwhile (unregistered): give back what was taken
      }
    }
    // Done outside the lock, since releasing a virtual dependency takes the same lock for writing.
    for (const auto& [name, kind] : previous) release(sn, name, kind);
    if (joined) return std::move(*joined);
    // The device was unregistered during the restart: there is no record left to join, and the new
    // output is dropped with `started`.
    return kivo::err(SdkError::Disconnected{});
  }

  auto [sender, receiver] = kivo::rt::broadcast::channel<SharedBytes>(kChannelCapacity);
  // The record keeps one sender to hand out further receivers, and the forwarder gets its own.
  // `receiver` already exists, so the first message doesn't find an empty channel and stop the
  // forwarder.
  StreamSender forwarder_sender = sender;
  auto record = std::make_unique<VirtualSubscription>(std::move(sender));
  record->relay = start_virtual_forwarder(key.second, std::move(*started.output), std::move(forwarder_sender));
  record->dependencies = spec->dependencies;
  record->dependency_refs = std::move(started.taken);
  record->owner = key.first;
  record->kept_receivers = std::move(started.kept);
  // Copied now, because the record is moved into the map below and may be removed by another
  // thread as soon as the lock is released.
  const auto flag = record->disconnected;
  std::unique_ptr<VirtualSubscription> replaced;  // dropped after the lock
  {
    std::unique_lock lock(virtual_m_);
    auto& slot = virtual_[key];
    replaced = std::move(slot);
    slot = std::move(record);
  }
  KIVO_DEBUG(kHubLogTarget, "Created virtual subscription for '{}' on device '{}'{}", path, sn,
             how.typed() ? "" : " (recursive)");
  return HubSubscription{std::move(receiver), flag, 0, SubscriptionKind::Virtual};
}

// Gathers the inputs and calls the handler. Streaming dependencies are subscribed and counted in
// `taken`, the others are read once into `values`. Any failure gives back all references taken so
// far, so the caller has nothing to undo.
kivo::Result<Hub::Started, SdkError> Hub::start_handler(std::string_view sn,
                                                        const resource_table::VirtualResourceSpec& spec,
                                                        const ClientRef& client, const Creation& how) {
  // Copied out of the registry so that the subscriptions and device reads below don't run under
  // its lock.
  resource_table::PathSet topics;
  std::uint8_t cls = 0;
  {
    std::shared_lock lock(registry_m_);
    if (auto it = registry_.find(std::string(sn)); it != registry_.end()) {
      topics = it->second->real_topics;
      cls = it->second->device_class;
    }
  }
  const resource_table::VirtualTable table = table_of(cls);

  Started out;
  std::optional<StreamReceiver> primary;
  resource_table::DependencyValues values;
  const auto fail = [&](SdkError e) -> kivo::Result<Started, SdkError> {
    for (const auto& [name, kind] : out.taken) release(sn, name, kind);
    return kivo::err(std::move(e));
  };
  // The first streaming dependency becomes the handler's input and later ones are only kept, so
  // the order in the table matters. For a stream r1, a parameter p and a stream r2, r1 is the
  // input, p a value and r2 is kept.
  const auto take = [&](const std::string& dep, SubscriptionKind kind, HubSubscription parts) {
    if (!primary) {
      primary.emplace(std::move(parts.receiver));
    } else {
      out.kept.push_back(kept_unread(std::move(parts.receiver)));
    }
    out.taken.emplace_back(dep, kind);
  };

  for (const auto& dep : spec.dependencies) {
    const resource_table::VirtualResourceSpec* dep_spec = resource_table::find_in_table(table, dep);
    // The order of the cases matters: a path that is a real topic is taken from the device even if
    // the table has an entry for it too.
    if (topics.count(dep) != 0) {
      auto parts = subscribe_real(sn, dep, client);
      if (!parts) return fail(std::move(parts).error());
      take(dep, SubscriptionKind::Real, std::move(parts).value());
    } else if (dep_spec && is_param_entry(*dep_spec)) {
      const auto store = sdk_param_store(sn);
      if (!store) return fail(SdkError::Internal{fmt::format("Device '{}' not registered", sn)});
      const auto node = store->get(dep);
      // A parameter that isn't set is passed as empty bytes and doesn't fail the creation.
      values[dep] = node ? toml_text(*node) : std::vector<std::uint8_t>{};
    } else if (dep_spec) {
      // An untyped creation passes its own chain on. A typed one has none, so each of its virtual
      // dependencies starts a new one.
      auto parts =
          how.typed() ? subscribe_virtual_untyped(sn, dep, client) : subscribe_virtual_inner(sn, dep, client, how);
      if (!parts) return fail(std::move(parts).error());
      take(dep, SubscriptionKind::Virtual, std::move(parts).value());
    } else {
      // Neither a topic nor a virtual entry: a plain resource of the device, read once now. The
      // handler gets this snapshot and no later changes.
      if (!client) return fail(SdkError::DeviceNotFound{});
      auto got = client->get(dep);
      if (!got) return fail(SdkError::from_client_error(std::move(got).error()));
      values[dep] = std::move(got).value();
    }
  }
  subscribe_optional_dependencies(sn, client, spec, values);
  if (!primary) {
    // Nothing streams in: an input that reports its end at once.
    auto [closed_tx, closed_rx] = kivo::rt::broadcast::channel<SharedBytes>(1);
    primary.emplace(std::move(closed_rx));
  }
  auto store = sdk_param_store(sn);
  if (!store) {
    KIVO_ERROR(kHubLogTarget, "{}: device '{}' not registered when getting sdk_param_store",
               how.typed() ? "subscribe_virtual" : "subscribe_virtual_untyped_inner", sn);
    return fail(SdkError::Internal{fmt::format("Device '{}' not registered", sn)});
  }
  // References are still held in `out.taken` here, so a handler that refuses to start must also go
  // through `fail`.
  auto output = spec.handler(std::move(*primary), std::move(store), std::move(values), runtime_);
  if (!output) return fail(std::move(output).error());
  out.output.emplace(std::move(output).value());
  return out;
}

// Adds what it can to `values` and never fails: an optional dependency that is missing or can't be
// read has no entry there, which the handler must allow for.
void Hub::subscribe_optional_dependencies(std::string_view sn, const ClientRef& client,
                                          const resource_table::VirtualResourceSpec& spec,
                                          resource_table::DependencyValues& values) {
  for (const auto& opt : spec.optional_dependencies) {
    bool advertised = false;
    {
      std::shared_lock lock(registry_m_);
      auto it = registry_.find(std::string(sn));
      // Asked anew for each path, so the lock isn't held during the device read below.
      advertised = it != registry_.end() && it->second->real_resources.count(opt) != 0;
    }
    if (!advertised || !client) {
      KIVO_DEBUG(kHubLogTarget,
                 "Optional dependency '{}' of '{}' is not a real resource advertised by device '{}' (only device "
                 "resources are supported as optional dependencies); skipping",
                 opt, spec.path, sn);
      continue;
    }
    auto got = client->get(opt);
    if (!got) {
      KIVO_INFO(kHubLogTarget, "Optional dependency '{}' of '{}' unavailable on device '{}': {}", opt, spec.path, sn,
                got.error().to_string());
      continue;
    }
    values[opt] = std::move(got).value();
  }
}

TapRelay Hub::start_virtual_forwarder(std::string path, StreamReceiver output, StreamSender sender) {
  // Must copy `path` before the next statement moves it into the step.
  auto closed = [path] { KIVO_DEBUG(kHubLogTarget, "Virtual subscription '{}': handler closed", path); };
  auto step = [path = std::move(path), sender = std::move(sender)](const SharedBytes& message) {
    return forward_virtual_message(path, sender, message);
  };
  return TapRelay::start(std::move(output), std::move(step), std::move(closed), runtime_);
}

// Does nothing if the record is gone, its output is already closed, or its forwarder runs again;
// these are tested under the lock as the caller saw the ended state earlier.
void Hub::close_virtual_output(const Key& key) {
  std::optional<StreamSender> old;  // dropped after the lock
  std::unique_lock lock(virtual_m_);
  auto it = virtual_.find(key);
  if (it == virtual_.end() || it->second->output_closed || !it->second->relay.is_finished()) return;
  // With the relay finished, giving up the old sender ends the channel for its present receivers,
  // and `RawSubscription` reports that as `Disconnected`.
  old.emplace(it->second->close_output());
  KIVO_DEBUG(kHubLogTarget,
             "Virtual subscription '{}' on device '{}': handler ended and cannot be started again; "
             "closing its output",
             key.second, key.first);
}

// Gives back one reference. The last one stops the record, removes it and then releases what it
// depended on, which may remove further records in turn. An unknown key is only logged, as the
// device may have been unregistered first.
void Hub::release_virtual(std::string_view device, std::string_view path) {
  std::vector<std::pair<std::string, SubscriptionKind>> dependencies;
  std::vector<std::pair<std::string, std::string>> contributions;
  std::string owner;
  {
    std::unique_ptr<VirtualSubscription> removed;  // dropped before the lock is released
    // Declared after `removed`, so it is let go first, and the record is then destroyed without
    // it.
    std::unique_lock lock(virtual_m_);
    auto it = virtual_.find(Key{std::string(device), std::string(path)});
    if (it == virtual_.end()) {
      KIVO_DEBUG(kHubLogTarget,
                 "release_virtual: no active subscription for '{}' on device '{}' (nor under __global__)", path,
                 device);
      return;
    }
    auto& rec = *it->second;
    // Checked under the exclusive lock, so no join can raise the count between the last release
    // and the removal.
    if (!drop_reference(rec.ref_count, "virtual ", path, device)) return;
    KIVO_DEBUG(kHubLogTarget, "Cleaning up virtual subscription for '{}' on device '{}'", path, device);
    // Copied because the record is gone by the time they are released.
    dependencies = rec.dependency_refs;
    contributions = rec.contributions;
    owner = rec.owner;
    removed = std::move(it->second);
    virtual_.erase(it);
    removed->forwarder.abort();
    removed->relay.abort();
    for (auto& t : removed->tasks) t.abort();
  }
  // Runs with the lock released, since these calls come back for it. A record owned by the global
  // device gives back its contributions, each under its own device; others release their
  // dependencies under their owner.
  if (owner == kGlobalDevice) {
    for (const auto& [dev, p] : contributions) release_virtual(dev, p);
  } else {
    for (const auto& [name, kind] : dependencies) release(owner, name, kind);
  }
}

// Goes through all devices, since one user may be bound to several. The shared lock is enough
// because only the stores are changed, not the registry; `slot` appears in the log alone.
void Hub::mark_user_hand_urdf_updated(std::string_view user, std::uint8_t slot) {
  std::shared_lock lock(registry_m_);
  for (const auto& [sn, d] : registry_) {
    if (!d->sdk_param_store) continue;
    const auto bound = d->sdk_param_store->bound_user_id();
    if (!bound || *bound != user) continue;
    d->sdk_param_store->mark_hand_model_changed();
    KIVO_DEBUG(kHubLogTarget, "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='{}', sn='{}', slot={})",
               user, sn, slot);
  }
}

// Empty means there is no record. The number is a snapshot and may be out of date once the lock is
// released.
std::optional<std::uint64_t> Hub::virtual_ref_count(std::string_view device, std::string_view path) const {
  std::shared_lock lock(virtual_m_);
  auto it = virtual_.find(Key{std::string(device), std::string(path)});
  if (it == virtual_.end()) return std::nullopt;
  return it->second->ref_count.load();
}

// False also for a missing record, so it doesn't prove that a forwarder is running.
bool Hub::virtual_forwarder_finished(std::string_view device, std::string_view path) const {
  std::shared_lock lock(virtual_m_);
  auto it = virtual_.find(Key{std::string(device), std::string(path)});
  return it != virtual_.end() && it->second->relay.is_finished();
}

}  // namespace kivo_sdk::hub
