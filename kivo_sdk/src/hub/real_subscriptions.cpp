// Real subscriptions: one device stream per (device, topic), shared by
// reference counting; a tap of the device stream's channel fans the shared
// messages out on a broadcast channel of the hub, on the thread that
// produces them, so no payload is copied and no hub worker is woken on the
// way to the receivers.
#include <string>

#include "hub/records.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::hub {

namespace {

using kivo_client::ClientError;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamSender;

// Relays the device stream into `sender` on the stream's sending thread
// until the stream's channel closes or the record goes (which drops the
// stream and with it sends its cancel). The relay only counts the sequence
// and sends: whatever has more to do runs on the hub's runtime.
void relay_device_stream(kivo_client::stream::RawStream& stream, const std::string& device, const std::string& topic,
                         const StreamSender& sender, std::shared_ptr<stream_stats::StreamStats> stats) {
  stream.receiver().tap(
      [topic, sender, stats = std::move(stats)](const SharedBytes& message) {
        if (stats && message) {
          if (const auto seq = stream_stats::read_leading_varint(*message)) stats->observe_seq(seq->value);
        }
        if (!sender.send(message).ok()) {
          KIVO_TRACE(kHubLogTarget, "Subscription '{}': send failed (no receivers): {}", topic, "channel closed");
        }
      },
      [device, topic] {
        KIVO_DEBUG(kHubLogTarget, "Subscription ended for topic '{}' on device '{}': {}", topic, device,
                   ClientError(ClientError::Disconnected{}).to_string());
      });
}

}  // namespace

kivo::Result<HubSubscription, SdkError> Hub::subscribe_real(std::string_view sn, std::string_view path,
                                                            ClientRef client) {
  Key key{std::string(sn), std::string(path)};
  {
    std::shared_lock lock(real_m_);
    if (auto it = real_.find(key); it != real_.end()) {
      auto& rec = *it->second;
      const auto count = rec.ref_count.fetch_add(1) + 1;
      KIVO_DEBUG(kHubLogTarget, "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})", path, sn,
                 rec.stream_id, count);
      return HubSubscription{rec.sender.subscribe(), rec.disconnected, rec.stream_id, SubscriptionKind::Real};
    }
  }
  KIVO_DEBUG(kHubLogTarget, "Creating new subscription for '{}' on device '{}'", path, sn);

  if (!client) return kivo::err(SdkError::DeviceNotFound{});
  auto opened = client->subscribe_raw(path);
  if (!opened) {
    auto error = std::move(opened).error();
    if (error.is<kivo_client::client_error::PathNotFound>())
      return kivo::err(SdkError::PathNotFound{std::string(path)});
    return kivo::err(SdkError::from_client_error(std::move(error)));
  }
  auto stream = std::move(opened).value();
  const std::uint16_t stream_id = stream.stream_id();

  auto [sender, receiver] = kivo::rt::broadcast::channel<SharedBytes>(kChannelCapacity);
  std::shared_ptr<stream_stats::StreamStats> stats;
  if (!path.starts_with('/')) stats = stream_stats::stream_stats_for(sn, path);
  relay_device_stream(stream, key.first, key.second, sender, std::move(stats));
  auto record = std::make_unique<RealSubscription>(std::move(sender), std::move(stream), stream_id);
  const auto flag = record->disconnected;

  {
    std::unique_lock lock(real_m_);
    if (auto it = real_.find(key); it != real_.end()) {
      auto& existing = *it->second;
      existing.ref_count.fetch_add(1);
      KIVO_DEBUG(kHubLogTarget, "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})", path, sn,
                 existing.stream_id);
      HubSubscription out{existing.sender.subscribe(), existing.disconnected, existing.stream_id,
                          SubscriptionKind::Real};
      lock.unlock();
      record.reset();
      return out;
    }
    stream_stats::set_stream_rate_stat(sn, path, 1);
    real_.emplace(key, std::move(record));
    KIVO_DEBUG(kHubLogTarget, "Created subscription for '{}' on device '{}' (stream_id={})", path, sn, stream_id);
  }
  drop_if_unregistered(key, flag);
  return HubSubscription{std::move(receiver), flag, stream_id, SubscriptionKind::Real};
}

void Hub::drop_if_unregistered(const Key& key, const std::shared_ptr<std::atomic<bool>>& flag) {
  // Registered now: a later unregistration will find the record.
  if (is_registered(key.first)) return;
  std::unique_ptr<RealSubscription> removed;  // dropped after the lock
  std::unique_lock lock(real_m_);
  auto it = real_.find(key);
  if (it == real_.end() || it->second->disconnected != flag) return;
  flag->exchange(true);
  KIVO_DEBUG(kHubLogTarget, "unregister_device: aborted stale subscription for '{}' on '{}' (stream_id={})", key.second,
             key.first, it->second->stream_id);
  removed = std::move(it->second);
  real_.erase(it);
}

void Hub::release(std::string_view device, std::string_view path, SubscriptionKind kind) {
  switch (kind) {
    case SubscriptionKind::Real: return release_real(device, path);
    case SubscriptionKind::Virtual: return release_virtual(device, path);
    case SubscriptionKind::Global: return release_virtual(kGlobalDevice, path);
  }
}

void Hub::release_real(std::string_view sn, std::string_view topic) {
  std::unique_ptr<RealSubscription> removed;  // dropped last, after the lock
  std::unique_lock lock(real_m_);
  auto it = real_.find(Key{std::string(sn), std::string(topic)});
  if (it == real_.end()) return;
  if (!drop_reference(it->second->ref_count, "", topic, sn)) return;
  KIVO_DEBUG(kHubLogTarget, "Cleaning up subscription for topic '{}' on device '{}'", topic, sn);
  removed = std::move(it->second);
  real_.erase(it);
}

bool drop_reference(std::atomic<std::uint64_t>& ref_count, std::string_view kind, std::string_view path,
                    std::string_view device) {
  const auto previous = ref_count.fetch_sub(1);
  if (previous == 0) {
    ref_count.fetch_add(1);
    KIVO_WARN(kHubLogTarget, "Attempted to release {}subscription for '{}' on device '{}' with ref_count already 0",
              kind, path, device);
    return false;
  }
  KIVO_DEBUG(kHubLogTarget, "Releasing {}subscription for '{}' on device '{}' (ref_count: {} -> {})", kind, path,
             device, previous, previous - 1);
  return previous == 1;
}

std::optional<Hub::RealState> Hub::real_subscription(std::string_view sn, std::string_view topic) const {
  std::shared_lock lock(real_m_);
  auto it = real_.find(Key{std::string(sn), std::string(topic)});
  if (it == real_.end()) return std::nullopt;
  const auto& rec = *it->second;
  return RealState{rec.ref_count.load(), rec.stream_id, rec.relay_finished(), rec.rate};
}

}  // namespace kivo_sdk::hub
