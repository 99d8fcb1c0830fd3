// Stream rate control: a rate asked for a topic applies to the topic's root
// stream, whose real subscription keeps the rate the device applied.
#include "hub/records.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/hub/rate_control.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::hub {

// Scans in order and returns the first match. The result is a view, so the text behind the entry
// must outlive the caller's use of it; empty means the topic can't be used to control a rate.
std::optional<std::string_view> rate_root_stream(RateEntryPoints points, std::string_view topic) {
  for (const auto& e : points) {
    if (e.topic == topic) return e.root;
  }
  return std::nullopt;
}

// Checks everything the hub can know before it asks the device: registration, entry point, client,
// firmware support, the stream's entry and an active subscription. On success it returns the rate
// the device applied, which may differ from `hz`.
kivo::Result<std::uint16_t, SdkError> Hub::set_stream_rate(std::string_view sn, std::string_view topic,
                                                           std::uint16_t hz) {
  using kivo_client::ClientError;
  if (sn == kGlobalDevice) {
    return kivo::err(
        SdkError::UnsupportedOperation{fmt::format("global topic '{}' does not support rate control", topic)});
  }
  std::uint8_t cls = 0;
  // Class and client are copied out so that the calls to the device below run without the registry
  // lock, which could otherwise be held for as long as the device takes to answer.
  ClientRef client;
  {
    std::shared_lock lock(registry_m_);
    auto it = registry_.find(std::string(sn));
    if (it == registry_.end()) {
      lock.unlock();
      KIVO_ERROR(kHubLogTarget, "set_stream_rate: device '{}' not registered", sn);
      return kivo::err(SdkError::Internal{fmt::format("Device '{}' not registered", sn)});
    }
    cls = it->second->device_class;
    client = it->second->device;
  }
  const auto root = rate_root_stream(rates_ ? rates_(cls) : RateEntryPoints{}, topic);
  if (!root) {
    return kivo::err(SdkError::UnsupportedOperation{fmt::format("'{}' is not a rate-control entry point", topic)});
  }
  if (!client) return kivo::err(SdkError::DeviceNotFound{});

  // A failed query returns here with its client error converted. An answer without a value is a
  // different case: the device replied but has no rate control.
  const auto caps = KIVO_TRY(client->rate_capabilities().map_err(SdkError::from_client_error));
  if (!caps.has_value()) {
    return kivo::err(SdkError::UnsupportedOperation{fmt::format("device '{}' runs firmware without rate control", sn)});
  }
  // The list is searched for the root, not for the topic asked for. The native rate is kept
  // because the statistics at the end need it.
  std::optional<std::uint16_t> native;
  for (const auto& c : caps->entries) {
    if (c.path == *root) {
      native = c.native_hz;
      break;
    }
  }
  if (!native) {
    return kivo::err(
        SdkError::UnsupportedOperation{fmt::format("device '{}' cannot change the rate of '{}'", sn, *root)});
  }

  // The key names the root stream, as real subscriptions are stored under their own path. If topic
  // "v" has root "r", an active record for "r" is required, whether or not "v" has subscribers.
  const Key key{std::string(sn), std::string(*root)};
  {
    std::shared_lock lock(real_m_);
    if (real_.find(key) == real_.end()) {
      lock.unlock();
      KIVO_DEBUG(kHubLogTarget, "set_stream_rate: root stream '{}' of '{}' has no active subscription on '{}'", *root,
                 topic, sn);
      return kivo::err(SdkError::StreamClosed{});
    }
  }

  // No lock is held during this call, so the record found above may be gone when it returns. That
  // is why the map is searched again before the rate is stored.
  auto applied = client->set_stream_rate(*root, hz);
  if (!applied) {
    auto error = std::move(applied).error();
    // A stream the device no longer knows is reported just like a missing subscription, so callers
    // handle one error for both.
    if (error.is<kivo_client::client_error::StreamNotFound>()) return kivo::err(SdkError::StreamClosed{});
    if (const auto* refused = error.get_if<kivo_client::client_error::Unsupported>()) {
      return kivo::err(SdkError::UnsupportedOperation{refused->message});
    }
    return kivo::err(SdkError::from_client_error(std::move(error)));
  }
  const std::uint16_t rate = *applied;
  {
    std::unique_lock lock(real_m_);
    if (auto it = real_.find(key); it != real_.end()) {
      // Zero clears the stored rate. If 50 is asked for and the device applies 40, then 40 is
      // stored and returned; with 0 the record holds no rate, though the device's answer is still
      // returned.
      it->second->rate = hz != 0 ? std::optional<std::uint16_t>(rate) : std::nullopt;
    }
  }
  stream_stats::set_stream_rate_stat(sn, *root, stream_stats::rate_decimation(*native, hz));
  return rate;
}

// Here the topic must itself be a real device stream; it is not mapped to its root. Success with
// an empty value means that no rate is stored, or that the stream has no subscription.
kivo::Result<std::optional<std::uint16_t>, SdkError> Hub::stream_rate(std::string_view sn,
                                                                      std::string_view topic) const {
  {
    std::shared_lock lock(registry_m_);
    auto it = registry_.find(std::string(sn));
    if (it == registry_.end()) return kivo::err(SdkError::DeviceNotFound{});
    const auto& d = *it->second;
    // Only for a path that isn't a real topic do the next tests choose the error: a virtual entry,
    // a real resource that can't be subscribed, or an unknown path.
    if (d.real_topics.count(std::string(topic)) == 0) {
      if (resource_table::find_in_table(table_of(d.device_class), topic)) {
        return kivo::err(SdkError::UnsupportedOperation{
            fmt::format("'{}' is a virtual topic; current rate is stored on its real device stream", topic)});
      }
      if (d.real_resources.count(std::string(topic)) != 0) {
        return kivo::err(
            SdkError::UnsupportedOperation{fmt::format("'{}' is not a subscribable real device stream", topic)});
      }
      return kivo::err(SdkError::PathNotFound{std::string(topic)});
    }
  }
  std::shared_lock lock(real_m_);
  auto it = real_.find(Key{std::string(sn), std::string(topic)});
  if (it == real_.end()) return std::optional<std::uint16_t>{};
  return it->second->rate;
}

}  // namespace kivo_sdk::hub
