// Global virtual subscriptions: one record under ("__global__", path) that
// merges the path's virtual subscription of every registered device whose
// class offers it as a global resource. One merge forwarder per contributing
// device moves its messages into the merged channel; one monitor per record
// stops when the merged channel has had no receiver for its one-second check.
#include <chrono>
#include <utility>

#include "hub/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/paths/path_rules.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::hub {

namespace {

using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_client::stream::StreamSender;

constexpr std::size_t kMergedCapacity = 1024;
constexpr auto kMonitorPeriod = std::chrono::seconds(1);

// Runs until the merged channel has no receiver or the device's channel
// closes; `source_closed` is told of the latter.
kivo::rt::Task<void> global_merge_forwarder_task(std::string path, std::string device, StreamReceiver source,
                                                 StreamSender merged, std::function<void()> source_closed) {
  for (;;) {
    auto next = source.recv();
    auto got = co_await next;
    if (got.ok()) {
      if (!merged.send(std::move(got).value()).ok()) {
        KIVO_DEBUG(kHubLogTarget, "Global merge forwarder for '{}' from device '{}': no receivers, stopping", path,
                   device);
        co_return;
      }
      continue;
    }
    const auto e = got.error();
    if (e.is_closed()) {
      KIVO_DEBUG(kHubLogTarget, "Global merge forwarder for '{}' from device '{}': source closed", path, device);
      { StreamSender gone = std::move(merged); }  // this forwarder no longer holds the merged channel open
      // Told after the sender is dropped: by the time the last source counts itself down, no merge
      // of the record still holds the merged channel.
      source_closed();
      co_return;
    }
    // Any error other than closed is taken as a lag: the skipped messages are counted and the loop
    // goes on with the same receiver.
    stream_stats::record_lagged_messages(device, path, e.skipped);
    KIVO_WARN(kHubLogTarget, "Global merge forwarder for '{}' from device '{}': lagged {} messages", path, device,
              e.skipped);
  }
}

// Ending removes nothing: the record stays in virtual_, and the next join_global sees the finished
// handle and asks for a restart.
kivo::rt::Task<void> global_virtual_monitor_task(std::string path, StreamSender merged) {
  for (;;) {
    co_await kivo::rt::sleep(kMonitorPeriod);
    if (merged.receiver_count() != 0) continue;
    KIVO_DEBUG(kHubLogTarget, "Global virtual subscription '{}': no receivers, stopping monitor", path);
    co_return;
  }
}

// A receiver of a channel that has already ended.
StreamReceiver ended_receiver() {
  // The one sender dies on return, and that is what ends the channel for the receiver.
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(1);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

bool is_global_spec(const resource_table::VirtualResourceSpec& e, std::string_view path) {
  return e.path == path && e.global;
}

}  // namespace

// Starts the merge of contribution `index`. That index means the same source in rec.tasks,
// rec.contributions and sources->closed, so a new merge has to be added with index equal to
// tasks.size(). The caller either holds virtual_m_ exclusively or has a record that is not in the
// map yet.
void Hub::spawn_merge(VirtualSubscription& rec, std::size_t index, const std::string& device, const std::string& path,
                      StreamReceiver source) {
  // Weak, so that a running merge does not keep the hub alive; the counters are shared, so they
  // outlast the record if a merge ends late.
  std::weak_ptr<Hub> self = weak_from_this();
  std::shared_ptr<GlobalSources> sources = rec.sources;
  auto closed = [self, sources, index, path] {
    // The exchange lets each source count down once, however often it is reported closed.
    if (sources->closed[index].exchange(true)) return;
    // fetch_sub gives the value before: with three sources the closings see 3, 2 and 1, and the
    // one that sees 1 closes the output.
    if (sources->live.fetch_sub(1) != 1) return;
    if (auto hub = self.lock()) hub->close_global_output(path, sources);
  };
  auto task =
      runtime_.spawn(global_merge_forwarder_task(path, device, std::move(source), rec.sender, std::move(closed)));
  sources->spawned.fetch_add(1);
  // A restart replaces the finished handle in its slot; the first start appends.
  if (index < rec.tasks.size()) {
    rec.tasks[index] = std::move(task);
  } else {
    rec.tasks.push_back(std::move(task));
  }
}

kivo::rt::JoinHandle<void> Hub::spawn_monitor(VirtualSubscription& rec, std::string path) {
  rec.sources->spawned.fetch_add(1);
  return runtime_.spawn(global_virtual_monitor_task(std::move(path), rec.sender));
}

// Joins the record if it can serve a receiver as it is. An empty result with `stopped` false means
// there is no record; with `stopped` true the record exists but needs restart_global. The shared
// lock is enough because nothing but the atomic count changes here.
std::optional<HubSubscription> Hub::join_global(const Key& key, bool after_lock, bool& stopped) {
  std::shared_lock lock(virtual_m_);
  stopped = false;
  auto it = virtual_.find(key);
  if (it == virtual_.end()) return std::nullopt;
  auto& rec = *it->second;
  if (!rec.output_closed) {
    // Merges that ran out of receivers (their source still open) and a
    // stopped monitor are started again before anyone joins.
    bool idle = rec.forwarder.is_finished();
    for (std::size_t i = 0; i < rec.tasks.size() && !idle; ++i) {
      // A finished merge whose source closed has nothing to restart. The flag is set before the
      // merge returns, so finished with the flag unset means it ran out of receivers. With two
      // finished merges and flags {true, false}, the second makes the record idle.
      idle = rec.tasks[i].is_finished() && !rec.sources->closed[i].load();
    }
    if (idle) {
      stopped = true;
      return std::nullopt;
    }
  }
  const auto count = rec.ref_count.fetch_add(1) + 1;
  if (after_lock) {
    KIVO_DEBUG(kHubLogTarget, "Reusing global virtual subscription for '{}' (ref_count={}, after lock)", key.second,
               count);
  } else {
    KIVO_DEBUG(kHubLogTarget, "Reusing global virtual subscription for '{}' (ref_count={})", key.second, count);
  }
  // After close_output, rec.sender belongs to a fresh channel that nothing feeds, so a subscriber
  // to it would wait without seeing the end. The joiner is counted either way. The 0 stands where
  // a real subscription has its stream id.
  return HubSubscription{rec.output_closed ? ended_receiver() : rec.sender.subscribe(), rec.disconnected, 0,
                         SubscriptionKind::Global};
}

// Brings back what join_global found stopped, with creation_lock_ held by the caller. The
// exclusive lock is needed because task handles are replaced and the output may be closed.
// virtual_m_ was free in between, so the state is looked at afresh, and a record gone by now gives
// an empty result, on which the caller builds a new one.
std::optional<HubSubscription> Hub::restart_global(const Key& key) {
  std::optional<StreamSender> old;  // dropped after the lock
  std::unique_lock lock(virtual_m_);
  auto it = virtual_.find(key);
  if (it == virtual_.end()) return std::nullopt;
  auto& rec = *it->second;
  // The joiner's receiver first, so that what starts again has one.
  const auto count = rec.ref_count.fetch_add(1) + 1;
  KIVO_DEBUG(kHubLogTarget, "Reusing global virtual subscription for '{}' (ref_count={}, after lock)", key.second,
             count);
  HubSubscription joined{rec.sender.subscribe(), rec.disconnected, 0, SubscriptionKind::Global};
  for (std::size_t i = 0; i < rec.tasks.size() && i < rec.contributions.size(); ++i) {
    // Merges still running are left alone, since a second one for the same source would deliver
    // its messages twice.
    if (!rec.tasks[i].is_finished() || rec.sources->closed[i].load()) continue;
    const auto& [device, path] = rec.contributions[i];
    auto own = virtual_.find(Key{device, path});
    if (own != virtual_.end() && !own->second->output_closed) {
      spawn_merge(rec, i, device, path, own->second->sender.subscribe());
      continue;
    }
    // The device's own subscription has gone since: this source is closed.
    rec.sources->closed[i].store(true);
    // Counts down by hand as the callback in spawn_merge does. close_global_output cannot be used
    // for it, as it would lock virtual_m_ again while this thread holds it.
    if (rec.sources->live.fetch_sub(1) == 1) {
      old.emplace(rec.close_output());
      KIVO_DEBUG(kHubLogTarget, "Global virtual subscription '{}': every source closed, closing its output",
                 key.second);
      // No source is left to feed the channel, so the monitor is not started again.
      return joined;  // on the closed channel: it sees the end
    }
  }
  if (rec.forwarder.is_finished()) rec.forwarder = spawn_monitor(rec, key.second);
  return joined;
}

// Tries to join without creation_lock_ first, then again under it, because another caller may have
// made the record in the meantime. Past that point this caller alone builds: it collects the
// devices, subscribes to each, starts the merges and puts the finished record in the map.
kivo::Result<HubSubscription, SdkError> Hub::subscribe_virtual_global(std::string_view path) {
  const Key key{std::string(kGlobalDevice), std::string(path)};
  bool stopped = false;
  if (auto joined = join_global(key, false, stopped)) return std::move(*joined);

  std::unique_lock creation(creation_lock_);
  if (auto joined = join_global(key, true, stopped)) return std::move(*joined);
  if (stopped) {
    if (auto joined = restart_global(key)) return std::move(*joined);
  }

  // Names and client handles are copied out so that registry_m_ is free again before the
  // per-device subscriptions are made.
  std::vector<std::pair<std::string, ClientRef>> candidates;
  {
    std::shared_lock lock(registry_m_);
    for (const auto& [sn, d] : registry_) {
      const auto table = table_of(d->device_class);
      const resource_table::VirtualResourceSpec* spec = nullptr;
      for (const auto& e : table) {
        if (is_global_spec(e, path)) {
          spec = &e;
          break;
        }
      }
      if (!spec) continue;
      // A device without its handle is passed over, so that the others can still be merged.
      if (!d->device) {
        KIVO_WARN(kHubLogTarget,
                  "subscribe_virtual_global: device '{}' has global resource '{}' but Device handle not set "
                  "(set_device not called)",
                  sn, path);
        continue;
      }
      candidates.emplace_back(sn, d->device);
    }
  }
  if (candidates.empty()) {
    KIVO_ERROR(kHubLogTarget, "subscribe_virtual_global: no devices found with global resource '{}'", path);
    return kivo::err(SdkError::PathNotFound{std::string(path)});
  }
  std::vector<std::string> names;
  for (const auto& [sn, client] : candidates) names.push_back(sn);
  KIVO_DEBUG(kHubLogTarget, "subscribe_virtual_global: found {} device(s) for global resource '{}': {}",
             candidates.size(), path, quoted_names(names));

  // `receiver` lives in this function from before the first merge starts, so early messages find a
  // receiver and do not stop the merges.
  auto [sender, receiver] = kivo::rt::broadcast::channel<SharedBytes>(kMergedCapacity);
  std::vector<std::pair<std::string, StreamReceiver>> sources;
  std::optional<SdkError> remembered;
  for (const auto& [sn, client] : candidates) {
    auto own = subscribe_virtual_untyped(sn, path, client);
    if (!own) {
      KIVO_WARN(kHubLogTarget,
                "subscribe_virtual_global: failed to create per-device subscription for '{}' on device '{}', "
                "skipping: {}",
                path, sn, own.error().to_string());
      // A later failure overwrites an earlier one. The error is returned when no device could be
      // subscribed; one success is enough to go on without the rest.
      remembered = std::move(own).error();
      continue;
    }
    sources.emplace_back(sn, std::move(own->receiver));
  }
  if (sources.empty()) {
    if (remembered) return kivo::err(std::move(*remembered));
    return kivo::err(SdkError::PathNotFound{std::string(path)});
  }

  auto record = std::make_unique<VirtualSubscription>(std::move(sender));
  record->owner = key.first;
  // Sized by the sources that worked: three candidates with one failure give live = 2 and two
  // flags.
  record->sources = std::make_shared<GlobalSources>(sources.size());
  for (const auto& [sn, rx] : sources) {
    // Same order as `sources`, since restart_global finds the device of a stopped merge by its
    // index here.
    record->contributions.emplace_back(sn, key.second);
    record->dependencies.push_back(key.second);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    spawn_merge(*record, i, sources[i].first, key.second, std::move(sources[i].second));
  }
  // Gives each device's own channel a receiver that does not depend on the merge, so the channel
  // still has one after the merge stops.
  for (const auto& [sn, p] : record->contributions) {
    std::shared_lock lock(virtual_m_);
    if (auto it = virtual_.find(Key{sn, p}); it != virtual_.end()) {
      record->kept_receivers.push_back(kept_unread(it->second->sender.subscribe()));
    }
  }
  record->forwarder = spawn_monitor(*record, key.second);
  // Copied now, because `record` is moved into the map below and others can reach it from there
  // once the lock is released.
  const auto flag = record->disconnected;
  std::unique_ptr<VirtualSubscription> replaced;  // dropped after the lock
  std::optional<StreamSender> old;
  {
    std::unique_lock lock(virtual_m_);
    auto& slot = virtual_[key];
    // Empty if the key is new. An older record moves out here, and its destructor aborts its
    // monitor and merges.
    replaced = std::move(slot);
    slot = std::move(record);
    // Every source closed before the record was in the map, where the last
    // of them looked for it.
    if (slot->sources->live.load() == 0) old.emplace(slot->close_output());
  }
  KIVO_DEBUG(kHubLogTarget, "Created global virtual subscription for '{}' (merged {} device(s))", path,
             candidates.size());
  // The record's count starts at 1, which stands for this caller, so none is added.
  return HubSubscription{std::move(receiver), flag, 0, SubscriptionKind::Global};
}

// Runs from the last merge to end. The record under the path may have been replaced by then, so it
// is recognised by its `sources` pointer: a late merge of an old record leaves the new one open.
void Hub::close_global_output(const std::string& path, const std::shared_ptr<GlobalSources>& sources) {
  std::optional<StreamSender> old;  // dropped after the lock
  std::unique_lock lock(virtual_m_);
  auto it = virtual_.find(Key{std::string(kGlobalDevice), path});
  if (it == virtual_.end() || it->second->sources != sources || it->second->output_closed) return;
  old.emplace(it->second->close_output());  // the monitor's sender goes with the monitor
  KIVO_DEBUG(kHubLogTarget, "Global virtual subscription '{}': every source closed, closing its output", path);
}

// Answers from the class tables alone, at the first match. A device whose handle is not set counts
// here, though subscribe_virtual_global skips it, so a resource found here can still end in
// PathNotFound there.
std::optional<VirtualResourceInfo> Hub::registered_global_resource(std::string_view path) const {
  std::shared_lock lock(registry_m_);
  for (const auto& [sn, d] : registry_) {
    for (const auto& e : table_of(d->device_class)) {
      if (is_global_spec(e, path)) return VirtualResourceInfo{e.path, e.schema_id, e.access, e.internal, e.global};
    }
  }
  return std::nullopt;
}

// Subscribes to one device's share of a global resource, past the merged record. A path that the
// device's class does not offer as global gives PathNotFound, even if the class has it as a plain
// virtual resource.
kivo::Result<HubSubscription, SdkError> Hub::subscribe_contribution(std::string_view sn, std::string_view path,
                                                                    ClientRef client, std::uint16_t schema_id,
                                                                    std::string_view type_name) {
  KIVO_TRY(paths::validate_topic_path(path));
  const std::uint8_t cls = KIVO_TRY(device_routing(sn));
  const resource_table::VirtualResourceSpec* spec = nullptr;
  for (const auto& e : table_of(cls)) {
    if (is_global_spec(e, path)) {
      spec = &e;
      break;
    }
  }
  if (!spec) return kivo::err(SdkError::PathNotFound{std::string(path)});
  if (spec->schema_id != schema_id) {
    return kivo::err(SdkError::Internal{fmt::format("Type mismatch for device contribution '{}': expected {}, got {}",
                                                    path, kivo_core::schema_type_name(spec->schema_id), type_name)});
  }
  if (!spec->is_subscribable()) {
    return kivo::err(SdkError::Internal{fmt::format("Global virtual resource '{}' is not subscribable", path)});
  }
  return subscribe_virtual_typed(sn, path, std::move(client), schema_id, type_name);
}

// A snapshot under the shared lock; it takes no reference.
std::optional<Hub::GlobalState> Hub::global_subscription(std::string_view path) const {
  std::shared_lock lock(virtual_m_);
  auto it = virtual_.find(Key{std::string(kGlobalDevice), std::string(path)});
  if (it == virtual_.end()) return std::nullopt;
  const auto& rec = *it->second;
  GlobalState out;
  out.ref_count = rec.ref_count.load();
  for (const auto& [sn, p] : rec.contributions) out.contributions.push_back(sn);
  // Counts finished merges too: three devices of which one has closed give merge_tasks 3 and
  // running_merges 2.
  out.merge_tasks = rec.tasks.size();
  for (const auto& t : rec.tasks) out.running_merges += t.is_finished() ? 0 : 1;
  out.tasks_spawned = rec.sources ? rec.sources->spawned.load() : 0;
  out.monitor_running = !rec.forwarder.is_finished();
  out.output_closed = rec.output_closed;
  return out;
}

}  // namespace kivo_sdk::hub
