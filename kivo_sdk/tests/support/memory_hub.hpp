// An in-memory subscription hub for tests of its users: a device table, a
// virtual-resource table per device class set by the test, shared streams
// fed by the test (publish), reference counts, and stream rates. It records
// the calls it receives so that tests can check what reached the hub.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_rt/broadcast.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"

namespace kivo_sdk::testing {

// Replaces the subscription hub with maps behind one mutex: devices by sn, virtual-resource
// definitions by device class, and streams by sn and path. A subscribe call makes whatever checks
// its kind needs, then open() joins or creates the stream and counts a reference, which release()
// gives back; publish() feeds an open stream. The private lookups expect the mutex to be held,
// whereas open() locks it itself, so its callers must have let go first. Register a device before
// setting its client or paths, because those setters change nothing for an unknown sn.
class MemoryHub final : public hub::SubscriptionHub {
 public:
  // A definition belongs to a device class, not to one device. Its real dependencies matter only
  // to the two listings: a lookup or subscription by path finds the definition even while they are
  // unmet.
  struct Spec {
    hub::VirtualResourceInfo info;
    std::vector<std::string> requires_real;  // real resources the definition depends on
  };
  struct Device {
    std::uint8_t device_class = 0;
    params::SdkParamStore::Ptr store;
    ClientRef client;
    PathSet real_topics;
    PathSet real_resources;
  };
  // The sender is optional so that the map can default-build an entry first. open() fills it under
  // the same lock, so publish() can dereference it without a check.
  struct Stream {
    std::optional<kivo_client::stream::StreamSender> sender;
    // Each subscription of the stream gets this same pointer, so they share one flag.
    std::shared_ptr<std::atomic<bool>> disconnected = std::make_shared<std::atomic<bool>>(false);
    int refs = 0;
    // Set by the open() that creates the stream; later ones that join it leave the value alone.
    bool is_virtual = false;
    std::optional<std::uint16_t> rate;
  };

  // ---- test set-up and inspection ----
  void add_spec(std::uint8_t device_class, Spec spec) {
    std::lock_guard l(m_);
    specs_[device_class].push_back(std::move(spec));
  }
  // Returns a copy made under the lock, so a test sees the paths and client as they were at the
  // call, whatever the hub is told afterwards.
  std::optional<Device> device(const std::string& sn) const {
    std::lock_guard l(m_);
    auto it = devices_.find(sn);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }
  // Zero covers both a stream never opened and one whose last reference was released, since
  // release() erases the entry.
  int refs(const std::string& sn, const std::string& path) const {
    std::lock_guard l(m_);
    auto it = streams_.find({sn, path});
    return it == streams_.end() ? 0 : it->second.refs;
  }
  std::optional<bool> stream_is_virtual(const std::string& sn, const std::string& path) const {
    std::lock_guard l(m_);
    auto it = streams_.find({sn, path});
    if (it == streams_.end()) return std::nullopt;
    return it->second.is_virtual;
  }
  // Sends one payload to every subscriber of the stream; false without one.
  bool publish(const std::string& sn, const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard l(m_);
    auto it = streams_.find({sn, path});
    if (it == streams_.end()) return false;
    return it->second.sender->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))).ok();
  }
  // Gives an active stream a requested rate (as if set earlier).
  void preset_rate(const std::string& sn, const std::string& path, std::optional<std::uint16_t> hz) {
    std::lock_guard l(m_);
    // Rates live in a map of their own, so no open stream is needed. A stored nullopt is still an
    // answer: stream_rate() then succeeds with no rate, whereas a missing entry gives
    // StreamClosed.
    preset_rates_[{sn, path}] = hz;
  }
  // The error stays in force for later set_stream_rate() calls until it is replaced; nullopt
  // clears it.
  void fail_set_rate(std::optional<SdkError> e) {
    std::lock_guard l(m_);
    set_rate_error_ = std::move(e);
  }
  std::vector<std::pair<std::string, std::uint16_t>> rate_calls() const {
    std::lock_guard l(m_);
    return rate_calls_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

  // ---- SubscriptionHub ----
  void register_device(std::string_view sn, std::uint8_t device_class, params::SdkParamStore::Ptr store) override {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("register_device {} {}", sn, device_class));
    // Registering an sn again replaces the whole entry, so its client and real paths go back to
    // empty and must be set anew.
    devices_[std::string(sn)] = Device{device_class, std::move(store), nullptr, {}, {}};
  }
  void set_device(std::string_view sn, ClientRef client) override {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("set_device {}", sn));
    // The call is recorded even when the sn is unknown, but then the client is dropped. The two
    // path setters below behave the same way.
    if (auto* d = find(sn)) d->client = std::move(client);
  }
  void set_real_topics(std::string_view sn, PathSet paths) override {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("set_real_topics {} {}", sn, paths.size()));
    if (auto* d = find(sn)) d->real_topics = std::move(paths);
  }
  void set_real_resources(std::string_view sn, PathSet paths) override {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("set_real_resources {} {}", sn, paths.size()));
    if (auto* d = find(sn)) d->real_resources = std::move(paths);
  }
  void unregister_device(std::string_view sn) override {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("unregister_device {}", sn));
    // Only the device entry goes. Streams, references and rates stay, so subscriptions that
    // outlive the device can still be released and counted.
    devices_.erase(std::string(sn));
  }

  std::optional<hub::VirtualResourceInfo> virtual_resource(std::string_view sn, std::string_view path) const override {
    std::lock_guard l(m_);
    const auto* spec = find_spec(sn, path);
    if (!spec) return std::nullopt;
    return spec->info;
  }
  std::vector<ResourceSummary> available_virtual_resources(std::string_view sn, bool include_internal) const override {
    std::lock_guard l(m_);
    std::vector<ResourceSummary> out;
    // The pointers from available() lead into specs_, so the summaries must be built before the
    // lock is released.
    for (const auto* s : available(sn, include_internal)) {
      const auto a = s->info.access;
      // Each of the five low access bits becomes one flag, in rising order: an access value of 5
      // (1 + 4) sets the first and third flags and clears the others.
      out.push_back(ResourceSummary{s->info.path, s->info.schema_id, (a & 1) != 0, (a & 2) != 0, (a & 4) != 0,
                                    (a & 8) != 0, (a & 16) != 0, 0});
    }
    return out;
  }
  std::vector<TopicSummary> available_virtual_topics(std::string_view sn, bool include_internal) const override {
    std::lock_guard l(m_);
    std::vector<TopicSummary> out;
    for (const auto* s : available(sn, include_internal)) {
      if (!s->info.can_sub()) continue;
      out.push_back(TopicSummary{s->info.path, s->info.schema_id, true, (s->info.access & 8) != 0, s->info.global, 0});
    }
    return out;
  }

  // Makes no check of device or path, so a test can open a real stream without registering
  // anything.
  kivo::Result<hub::HubSubscription, SdkError> subscribe_real(std::string_view sn, std::string_view path,
                                                              ClientRef) override {
    return open(sn, path, false);
  }
  kivo::Result<hub::HubSubscription, SdkError> subscribe_virtual_untyped(std::string_view sn, std::string_view path,
                                                                         ClientRef) override {
    {
      // The block ends the lock before open() takes it again, because std::mutex cannot be locked
      // twice by one thread. A rejected call returns from here and so leaves no entry in calls().
      std::lock_guard l(m_);
      if (!find(sn)) return kivo::err(SdkError::DeviceNotFound{});
      if (!find_spec(sn, path)) return kivo::err(SdkError::PathNotFound{std::string(path)});
    }
    return open(sn, path, true);
  }
  // The hub's checks of the typed entry, with its texts.
  kivo::Result<hub::HubSubscription, SdkError> subscribe_virtual_typed(std::string_view sn, std::string_view path,
                                                                       ClientRef, std::uint16_t schema_id,
                                                                       std::string_view type_name) override {
    {
      std::lock_guard l(m_);
      if (!find(sn)) return kivo::err(SdkError::DeviceNotFound{});
      const Spec* spec = find_spec(sn, path);
      if (!spec) return kivo::err(SdkError::PathNotFound{std::string(path)});
      // The schema is compared before the access bits, so a definition that fails both is reported
      // as a type mismatch.
      if (spec->info.schema_id != schema_id) {
        return kivo::err(SdkError::Internal{fmt::format("Type mismatch for '{}': expected {}, got {}", path,
                                                        kivo_core::schema_type_name(spec->info.schema_id), type_name)});
      }
      if ((spec->info.access & kivo_core::access::kSubscribe) == 0) {
        return kivo::err(SdkError::Internal{fmt::format("Virtual resource '{}' is not subscribable", path)});
      }
    }
    return open(sn, path, true);
  }
  // The stream is keyed by kGlobalDevice, not by the device that offers the resource. Tests must
  // therefore publish to that key, and release() must be given it too. open() marks the result
  // Virtual, so the kind is corrected afterwards.
  kivo::Result<hub::HubSubscription, SdkError> subscribe_virtual_global(std::string_view path) override {
    if (!registered_global_resource(path)) return kivo::err(SdkError::PathNotFound{std::string(path)});
    auto parts = KIVO_TRY(open(hub::kGlobalDevice, path, true));
    parts.kind = hub::SubscriptionKind::Global;
    return parts;
  }
  // The device's own stream of its global resource: fed by publish(sn, path).
  kivo::Result<hub::HubSubscription, SdkError> subscribe_contribution(std::string_view sn, std::string_view path,
                                                                      ClientRef, std::uint16_t schema_id,
                                                                      std::string_view type_name) override {
    {
      std::lock_guard l(m_);
      // Recorded ahead of the checks, so failed attempts show up as well. A successful one leaves
      // two entries: this one, then the subscribe_virtual entry from open().
      calls_.push_back(fmt::format("subscribe_contribution {} {}", sn, path));
      if (contribution_error_) return kivo::err(*contribution_error_);
      if (!find(sn)) return kivo::err(SdkError::Internal{fmt::format("Device '{}' not registered", sn)});
      const Spec* spec = find_spec(sn, path);
      if (!spec || !spec->info.global) return kivo::err(SdkError::PathNotFound{std::string(path)});
      if (spec->info.schema_id != schema_id) {
        return kivo::err(
            SdkError::Internal{fmt::format("Type mismatch for device contribution '{}': expected {}, got {}", path,
                                           kivo_core::schema_type_name(spec->info.schema_id), type_name)});
      }
    }
    return open(sn, path, true);
  }
  // Makes every later subscribe_contribution fail with `e`.
  void fail_contributions(std::optional<SdkError> e) {
    std::lock_guard l(m_);
    contribution_error_ = std::move(e);
  }
  // A global resource exists only while some registered device's class defines it. With several
  // such devices, the first in sn order supplies the info.
  std::optional<hub::VirtualResourceInfo> registered_global_resource(std::string_view path) const override {
    std::lock_guard l(m_);
    for (const auto& [sn, d] : devices_) {
      if (const auto* spec = find_spec(sn, path); spec && spec->info.global) return spec->info;
    }
    return std::nullopt;
  }
  // Finds the stream by device and path alone; the kind is ignored. After two subscriptions the
  // first release leaves one reference and the second erases the stream, so the next subscription
  // starts on a new channel. A release without a stream is recorded and changes nothing else.
  void release(std::string_view device, std::string_view path, hub::SubscriptionKind) override {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("release {} {}", device, path));
    auto it = streams_.find({std::string(device), std::string(path)});
    if (it == streams_.end()) return;
    if (--it->second.refs <= 0) streams_.erase(it);
  }

  // Marks go to their own list and do not appear in calls().
  void mark_user_hand_urdf_updated(std::string_view user, std::uint8_t slot) override {
    std::lock_guard l(m_);
    hand_model_marks_.emplace_back(std::string(user), slot);
  }
  std::vector<std::pair<std::string, std::uint8_t>> hand_model_marks() const {
    std::lock_guard l(m_);
    return hand_model_marks_;
  }
  kivo::Result<std::optional<std::uint16_t>, SdkError> stream_rate(std::string_view sn,
                                                                   std::string_view path) const override {
    std::lock_guard l(m_);
    auto it = preset_rates_.find({std::string(sn), std::string(path)});
    if (it == preset_rates_.end()) return kivo::err(SdkError::StreamClosed{});
    return it->second;
  }
  kivo::Result<std::uint16_t, SdkError> set_stream_rate(std::string_view sn, std::string_view path,
                                                        std::uint16_t hz) override {
    std::lock_guard l(m_);
    // Recorded before the forced error is looked at, so rate_calls() includes failed requests.
    // Only the path and rate are kept, not the sn.
    rate_calls_.emplace_back(std::string(path), hz);
    if (set_rate_error_) return kivo::err(*set_rate_error_);
    // Later stream_rate() calls read this value back, even if no rate was preset.
    preset_rates_[{std::string(sn), std::string(path)}] = hz;
    return hz;
  }

 private:
  using Key = std::pair<std::string, std::string>;

  Device* find(std::string_view sn) {
    auto it = devices_.find(std::string(sn));
    return it == devices_.end() ? nullptr : &it->second;
  }
  // Goes from sn to device class to definition, and returns null if any step finds nothing. The
  // first definition with the path wins. The pointer is good only under the lock, since add_spec()
  // may move the vector's elements.
  const Spec* find_spec(std::string_view sn, std::string_view path) const {
    auto d = devices_.find(std::string(sn));
    if (d == devices_.end()) return nullptr;
    auto t = specs_.find(d->second.device_class);
    if (t == specs_.end()) return nullptr;
    for (const auto& s : t->second) {
      if (s.info.path == path) return &s;
    }
    return nullptr;
  }
  std::vector<const Spec*> available(std::string_view sn, bool include_internal) const {
    std::vector<const Spec*> out;
    auto d = devices_.find(std::string(sn));
    if (d == devices_.end()) return out;
    auto t = specs_.find(d->second.device_class);
    if (t == specs_.end()) return out;
    for (const auto& s : t->second) {
      if (s.info.internal && !include_internal) continue;
      bool deps = true;
      // Every dependency must be among the device's real resources; a definition without
      // dependencies passes.
      for (const auto& r : s.requires_real) deps = deps && d->second.real_resources.count(r) != 0;
      if (deps) out.push_back(&s);
    }
    return out;
  }
  kivo::Result<hub::HubSubscription, SdkError> open(std::string_view sn, std::string_view path, bool is_virtual) {
    std::lock_guard l(m_);
    calls_.push_back(fmt::format("{} {} {}", is_virtual ? "subscribe_virtual" : "subscribe_real", sn, path));
    // try_emplace leaves an existing stream untouched, so later subscribers share its channel and
    // only the count rises.
    auto [it, fresh] = streams_.try_emplace({std::string(sn), std::string(path)});
    if (fresh) {
      auto [tx, rx] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(1024);
      it->second.sender.emplace(std::move(tx));
      it->second.is_virtual = is_virtual;
    }
    ++it->second.refs;
    // No device stream stands behind a virtual subscription.
    return hub::HubSubscription{it->second.sender->subscribe(), it->second.disconnected,
                                static_cast<std::uint16_t>(is_virtual ? 0 : 7),
                                is_virtual ? hub::SubscriptionKind::Virtual : hub::SubscriptionKind::Real};
  }

  std::vector<std::pair<std::string, std::uint8_t>> hand_model_marks_;
  mutable std::mutex m_;
  std::map<std::string, Device> devices_;
  std::map<std::uint8_t, std::vector<Spec>> specs_;
  std::map<Key, Stream> streams_;
  std::map<Key, std::optional<std::uint16_t>> preset_rates_;
  std::optional<SdkError> set_rate_error_;
  std::optional<SdkError> contribution_error_;
  std::vector<std::pair<std::string, std::uint16_t>> rate_calls_;
  std::vector<std::string> calls_;
};

}  // namespace kivo_sdk::testing
