// Stand-ins for the manager's services: a scripted device client (registry,
// event broadcast, scripted connects and scans, a record of every call), a
// hand driver with scripted hands and gloves, recording telemetry and a
// sharing layer whose bridge task waits for its shutdown.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"

namespace kivo_sdk::manager::testing {

using kivo_client::ClientError;
using kivo_client::DiscoveredDevice;

// Wraps free text in the Protocol variant of ClientError. Both errors this client makes up itself,
// a refused connect and an alias already in use, are built here.
inline ClientError client_error(std::string text) {
  return ClientError(kivo_client::client_error::Protocol{std::move(text)});
}

// The four connect calls log themselves and then go through open(), which asks the opener and
// registers the device it returns. The three removal calls log themselves and go through drop().
// Registry, script and call log share one non-recursive mutex, so a method must release it before
// it calls record(), open(), drop() or register_alias().
class ScriptedClient final : public ClientAccess {
 public:
  // What a connect call answers: the call's kind ("discovered", "address",
  // "zenoh_sn", "zenoh") and alias -> a device or an error. Unset: refused.
  using Opener = std::function<Result<SharedDevice>(const std::string& kind, const std::string& alias)>;

  // Only the sending half of the channel is kept; receivers are made later by subscribe_events().
  ScriptedClient() : events_(kivo::rt::broadcast::channel<DeviceEvent>(64).first) {}

  // ---- script ----
  void set_opener(Opener o) {
    // open() copies the opener under this same lock, so a replacement takes effect from the next
    // connect and leaves one already running untouched.
    std::lock_guard l(m_);
    opener_ = std::move(o);
  }
  void set_discovery(std::vector<DiscoveredDevice> d) {
    std::lock_guard l(m_);
    discovery_ = std::move(d);
  }
  void set_scan(Result<std::vector<ScanRecord>> s) {
    std::lock_guard l(m_);
    scan_ = std::move(s);
  }
  // Sends a Disconnected event, as the client does when a link goes down.
  void send_disconnected(const std::string& alias, const std::string& sn, DisconnectReason reason) {
    (void)events_.send(DeviceEvent{DeviceEvent::Disconnected{reason, alias, sn}});
  }
  // Drops a device from the registry without an event.
  void forget(const std::string& alias) {
    std::lock_guard l(m_);
    // Unlike drop(), this writes nothing to the call log either, so the device disappears without
    // a trace a test could count.
    std::erase_if(registry_, [&](const auto& e) { return e.first == alias; });
  }

  // ---- inspection ----
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  // Matches by prefix, so similar names overlap: "disconnect" also counts "disconnect_if_same a",
  // while "disconnect " with the trailing space counts only plain disconnects. In the same way
  // "connect_zenoh" includes the "connect_zenoh_sn" calls.
  std::size_t count_calls(std::string_view prefix) const {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Holds the options of the latest connect_discovered or connect_address call, even one that was
  // refused. The two zenoh connects take no options and leave it unchanged; it is empty until the
  // first such call.
  std::optional<kivo_client::device::ConnectOptions> last_options() const {
    std::lock_guard l(m_);
    return last_options_;
  }
  std::uint64_t lease_ms() const { return lease_ms_; }
  int subscriptions() const { return subscriptions_; }
  // Null when the alias is not registered. At most one entry can match, because register_alias()
  // replaces an existing alias rather than adding a second one.
  SharedDevice registered(const std::string& alias) const {
    std::lock_guard l(m_);
    for (const auto& [a, d] : registry_) {
      if (a == alias) return d;
    }
    return nullptr;
  }

  // ---- ClientAccess ----
  Result<std::vector<ScanRecord>> scan() override {
    // The call is logged before the lock is taken, since record() locks the same mutex itself.
    record("scan");
    std::lock_guard l(m_);
    return scan_;
  }
  std::vector<DiscoveredDevice> discovery_scan() override {
    record("discovery_scan");
    std::lock_guard l(m_);
    return discovery_;
  }
  Result<SharedDevice> connect_discovered(const std::string& alias, const DiscoveredDevice& entry,
                                          const kivo_client::device::ConnectOptions& options,
                                          const std::optional<std::string>&, std::uint8_t role, bool share) override {
    {
      // The inner scope ends the lock before record() and open() run, as each of them locks again.
      std::lock_guard l(m_);
      last_options_ = options;
    }
    // With no serial number the entry reads like "connect_discovered left <address> - role=1
    // share=true". The role is an 8-bit integer, which fmt prints as a number. The unnamed
    // optional string is left out of the log.
    record(fmt::format("connect_discovered {} {} {} role={} share={}", alias, entry.address,
                       entry.serial_number.value_or("-"), role, share));
    return open("discovered", alias);
  }
  Result<SharedDevice> connect_address(const std::string& alias, const std::string& address,
                                       const kivo_client::device::ConnectOptions& options) override {
    {
      std::lock_guard l(m_);
      last_options_ = options;
    }
    record(fmt::format("connect_address {} {}", alias, address));
    return open("address", alias);
  }
  Result<SharedDevice> connect_zenoh_sn(const std::string& alias, const std::string& sn) override {
    record(fmt::format("connect_zenoh_sn {} {}", alias, sn));
    return open("zenoh_sn", alias);
  }
  Result<SharedDevice> connect_zenoh(const std::string& alias, const std::string& sn,
                                     const std::optional<std::string>& locator, std::uint8_t role,
                                     const std::optional<std::string>&, bool share) override {
    record(fmt::format("connect_zenoh {} {} {} role={} share={}", alias, sn, locator.value_or("-"), role, share));
    return open("zenoh", alias);
  }
  void set_zenoh_lease_ms(std::uint64_t ms) override { lease_ms_ = ms; }

  // Has three outcomes under one lock: a new alias is appended, an alias whose device is no longer
  // connected gets the new device in its old position, and an alias with a connected device is
  // refused. The second parameter is ignored, and the call is not logged.
  Result<kivo::Unit> register_alias(const std::string& alias, const std::string&, SharedDevice device) override {
    std::lock_guard l(m_);
    for (auto& [a, d] : registry_) {
      if (a != alias) continue;
      if (d->is_connected()) {
        return kivo::err(client_error(fmt::format("Alias '{}' already in use by a connected device", alias)));
      }
      // The old device is swapped out without a Disconnected event.
      d = std::move(device);
      return kivo::Unit{};
    }
    registry_.emplace_back(alias, std::move(device));
    return kivo::Unit{};
  }
  // Returns a copy of the list, so a caller can walk it while devices are added or dropped. The
  // device objects themselves are shared with the registry.
  std::vector<std::pair<std::string, SharedDevice>> devices() override {
    std::lock_guard l(m_);
    return registry_;
  }
  Result<bool> disconnect(const std::string& alias, DisconnectReason reason) override {
    record(fmt::format("disconnect {}", alias));
    // A null expected device means that whatever is registered under the alias is removed.
    return drop(alias, nullptr, reason, true);
  }
  Result<bool> disconnect_if_same(const std::string& alias, const SharedDevice& device,
                                  DisconnectReason reason) override {
    record(fmt::format("disconnect_if_same {}", alias));
    return drop(alias, device, reason, true);
  }
  Result<bool> remove_disconnected_device(const std::string& alias, const SharedDevice& device) override {
    record(fmt::format("remove_disconnected_device {}", alias));
    // No event is sent on this path, so the reason passed here has no effect.
    return drop(alias, device, DisconnectReason::UserInitiated, false);
  }
  kivo::rt::broadcast::Receiver<DeviceEvent> subscribe_events() override {
    // Counts subscribe calls over the object's life; it does not go down when a receiver is
    // dropped.
    ++subscriptions_;
    return events_.subscribe();
  }

 private:
  void record(std::string call) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(call));
  }
  // Shared end of the connect calls. The opener is copied out and run without the lock, so it may
  // call back into this client, for example to change the script or read the call log.
  Result<SharedDevice> open(const std::string& kind, const std::string& alias) {
    Opener opener;
    {
      std::lock_guard l(m_);
      opener = opener_;
    }
    if (!opener) return kivo::err(client_error("refused"));
    auto opened = opener(kind, alias);
    if (opened.ok()) {
      // A successful opener must return a non-null device, because its serial number is read here.
      // If the alias is held by a connected device, that registration error becomes the result of
      // the connect.
      KIVO_TRY(register_alias(alias, opened.value()->serial_number(), opened.value()));
    }
    return opened;
  }
  // Returns false when the alias is unknown or belongs to another device than the expected one,
  // and true once the entry is gone.
  Result<bool> drop(const std::string& alias, const SharedDevice& expected, DisconnectReason reason, bool event) {
    SharedDevice removed;
    {
      std::lock_guard l(m_);
      for (auto it = registry_.begin(); it != registry_.end(); ++it) {
        if (it->first != alias) continue;
        // Compares object identity, not serial numbers: a reconnected device under the same alias
        // is a different object and stays registered.
        if (expected && it->second.get() != expected.get()) return false;
        // This extra reference keeps the device alive after the erase, so its serial number can
        // still be read for the event. It also means the registry's last reference is not released
        // while the mutex is held.
        removed = it->second;
        registry_.erase(it);
        // The erase invalidates the iterator, so the loop must stop here.
        break;
      }
    }
    if (!removed) return false;
    // Sent after the entry is removed and the lock released, so a receiver that looks up the alias
    // on this event no longer finds the dropped device.
    if (event) send_disconnected(alias, removed->serial_number(), reason);
    return true;
  }

  // Guards the script fields, the registry, the call log and the last options. The lease and the
  // subscription count are atomics and are read without it.
  mutable std::mutex m_;
  Opener opener_;
  std::vector<DiscoveredDevice> discovery_;
  Result<std::vector<ScanRecord>> scan_ = std::vector<ScanRecord>{};
  // A vector rather than a map, so devices() lists aliases in the order they were first
  // registered.
  std::vector<std::pair<std::string, SharedDevice>> registry_;
  std::vector<std::string> calls_;
  std::optional<kivo_client::device::ConnectOptions> last_options_;
  std::atomic<std::uint64_t> lease_ms_{0};
  std::atomic<int> subscriptions_{0};
  kivo::rt::broadcast::Sender<DeviceEvent> events_;
};

// A hand driver over scripted hands.
class FakeHandDriver final : public NativeHandDriver {
 public:
  // Each field is a result, so a test can make a single read fail, such as the firmware version,
  // while the others still answer.
  struct Hand {
    DriverResult<std::uint8_t> side = std::uint8_t{0};  // raw: 0 right, 1 left
    DriverResult<std::string> serial_number = std::string("HANDSN0001");
    DriverResult<std::string> firmware = std::string("1.2.3");
  };

  // The public script fields are read without a lock, as the mutex covers only the call log. Set
  // them before other threads use the driver.
  std::optional<std::string> open_error;
  Hand hand;
  DriverResult<std::vector<NativeHandListing>> listing = std::vector<NativeHandListing>{};
  DriverResult<std::vector<TactileGloveListing>> gloves = std::vector<TactileGloveListing>{};
  std::optional<std::string> glove_open_error;

  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  // Back to one right hand "HANDSN0001", no gloves, nothing failing.
  void reset() {
    open_error.reset();
    hand = Hand{};
    listing = std::vector<NativeHandListing>{};
    gloves = std::vector<TactileGloveListing>{};
    glove_open_error.reset();
    // The call log is cleared as well, so counts start again from nothing after a reset.
    std::lock_guard l(m_);
    calls_.clear();
  }

  DriverResult<std::vector<NativeHandListing>> list_hands() override {
    note("list_hands");
    return listing;
  }
  DriverResult<std::unique_ptr<NativeHandSession>> open_hand(const std::optional<std::string>& sn) override {
    // The requested serial number is only logged, not matched: asking for any other number still
    // opens the one scripted hand. A request without a number is logged as "open_hand -".
    note(fmt::format("open_hand {}", sn.value_or("-")));
    if (open_error) return kivo::err(*open_error);
    // The session takes its own copy of the hand, so later changes to the script do not reach a
    // session that is already open.
    return std::unique_ptr<NativeHandSession>(std::make_unique<Session>(hand));
  }
  DriverResult<std::vector<TactileGloveListing>> list_tactile_gloves() override {
    note("list_tactile_gloves");
    return gloves;
  }
  DriverResult<std::unique_ptr<TactileSession>> open_tactile_glove(const TactileGloveListing& glove) override {
    note(fmt::format("open_tactile_glove {}", glove.serial_number));
    if (glove_open_error) return kivo::err(*glove_open_error);
    return std::make_unique<TactileSession>();
  }
  // Takes ownership of both sessions but uses neither; only whether a glove was passed shows in
  // the log, as "tactile=true" or "tactile=false". The returned hand has an empty capability list.
  std::unique_ptr<kivo_client::NativeHandBackend> make_backend(std::unique_ptr<NativeHandSession>,
                                                               std::unique_ptr<TactileSession> glove,
                                                               const std::string& sn) override {
    note(fmt::format("make_backend {} tactile={}", sn, glove != nullptr));
    return std::make_unique<kivo_sdk::testing::ScriptedHand>(std::vector<kivo_client::CapabilityEntry>{});
  }

 private:
  class Session final : public NativeHandSession {
   public:
    explicit Session(Hand h) : h_(std::move(h)) {}
    DriverResult<std::uint8_t> handedness() override { return h_.side; }
    DriverResult<std::string> serial_number() override { return h_.serial_number; }
    DriverResult<std::string> firmware_version() override { return h_.firmware; }

   private:
    Hand h_;
  };
  void note(std::string c) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// Turns each report into one line of text, in order of arrival, which tests compare as strings. A
// change to a format string here therefore changes what those tests must expect.
class RecordingTelemetry final : public ManagerTelemetry {
 public:
  // Answers 3 for any device, and the read itself leaves no line in the log.
  std::optional<std::uint8_t> read_device_mode(const device::KivoDevice&) override { return std::uint8_t{3}; }
  void report_connect(const ConnectReport& r) override {
    // A missing device mode is written as "mode=none", which keeps it distinct from a real mode 0.
    note(fmt::format("connect {} {} class={} side={} fw={} mode={}", r.alias, r.serial_number, r.device_class, r.side,
                     r.firmware_version, r.device_mode ? std::to_string(*r.device_mode) : "none"));
  }
  void report_disconnect(const std::string& sn, DisconnectKind kind) override {
    note(fmt::format("disconnect {} {}", sn, to_string(kind)));
  }
  void device_registered(const std::string&, const std::shared_ptr<const device::KivoDevice>& d) override {
    note(fmt::format("registered {}", d->serial_number()));
  }
  void device_removed(const std::string& sn) override { note(fmt::format("removed {}", sn)); }

  std::vector<std::string> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  // Counts lines equal to the whole text, not prefixes: "removed" finds nothing where "removed
  // HANDSN0001" would.
  std::size_t count(const std::string& event) const {
    std::lock_guard l(m_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  void note(std::string e) {
    std::lock_guard l(m_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

// Sharing whose bridge task ends when its shutdown is called (or never, when
// `stubborn`), and whose node token reports `priority`.
class FakeSharing final : public DeviceSharing {
 public:
  // The fake's tasks are spawned on this runtime, and the bridge hands the same handle on in its
  // BridgeStart.
  explicit FakeSharing(kivo::rt::Handle runtime) : runtime_(std::move(runtime)) {}

  // Without a value, the node token's sender goes out of scope unused and the receiver never gets
  // a priority.
  std::optional<std::uint32_t> priority = 4;
  // Read when a bridge starts, so changing it does not affect bridges already running.
  bool stubborn = false;
  std::atomic<int> bridges_started{0};
  std::atomic<int> bridges_stopped{0};

  std::optional<NodeTokenStart> start_node_token(const kivo_client::SharedDevice&, const std::string& key) override {
    note(fmt::format("node_token {}", key));
    auto [tx, rx] = kivo::rt::oneshot::channel<std::uint32_t>();
    if (priority) (void)tx.send(*priority);
    // Nothing else holds this Notify, so the task never finishes by itself; whoever receives the
    // handle has to end it.
    auto task = runtime_.spawn(wait_forever(kivo::rt::Notify()));
    return NodeTokenStart{std::move(task), std::move(rx)};
  }
  std::optional<BridgeStart> start_bridge(const std::string&, const kivo_client::SharedDevice&) override {
    // Stubborn bridges are counted too, so started minus stopped gives the bridges whose task has
    // not run to its end. Bridge starts appear only in this counter, not in started().
    ++bridges_started;
    kivo::rt::Notify stop;
    // The task gets a raw pointer to the counter, so this object must outlive every bridge task
    // that may still wake. A stubborn task waits on a separate Notify, so the shutdown signal
    // below never reaches it.
    auto task = runtime_.spawn(stubborn ? wait_forever(kivo::rt::Notify()) : wait_for(stop, &bridges_stopped));
    // The closure holds its own copy of the Notify, which signals the copy the task waits on.
    // Shutdown only signals and does not wait for the task to end.
    return BridgeStart{runtime_, std::move(task), [stop] { stop.notify_one(); }};
  }
  std::optional<TaskHandle> start_bridge_watcher(const WatchedDevice& w, std::uint32_t priority,
                                                 std::uint64_t liveness_ms) override {
    note(fmt::format("bridge_watcher {} {} priority={} liveness={}", w.alias, w.serial_number, priority, liveness_ms));
    return runtime_.spawn(wait_forever(kivo::rt::Notify()));
  }
  std::optional<TaskHandle> start_disconnect_watcher(const WatchedDevice& w) override {
    note(fmt::format("disconnect_watcher {} {}", w.alias, w.serial_number));
    return runtime_.spawn(wait_forever(kivo::rt::Notify()));
  }
  std::vector<std::string> started() const {
    std::lock_guard l(m_);
    return started_;
  }

 private:
  void note(std::string s) {
    std::lock_guard l(m_);
    started_.push_back(std::move(s));
  }
  // The Notify is taken by value so that the coroutine frame owns it; a reference to the caller's
  // temporary would dangle once the task suspends.
  static kivo::rt::Task<void> wait_forever(kivo::rt::Notify never) {
    auto n = never.notified();
    co_await n;
  }
  static kivo::rt::Task<void> wait_for(kivo::rt::Notify stop, std::atomic<int>* stopped) {
    auto n = stop.notified();
    co_await n;
    // Counted after the wait returns, so the number shows tasks that really woke, not merely
    // shutdown calls made.
    ++*stopped;
  }
  kivo::rt::Handle runtime_;
  mutable std::mutex m_;
  std::vector<std::string> started_;
};

// A Zenoh back-end that answers nothing; enough for a client device that
// registration treats as a Zenoh device.
class IdleZenohBackend final : public kivo_client::ZenohBackendInterface {
 public:
  // Keeps only the sending half of the cancel channel, so that cancel_sender() has something to
  // return; the receiving half is dropped at once and no cancel is ever read.
  explicit IdleZenohBackend(kivo::rt::Handle runtime)
      : runtime_(std::move(runtime)), cancel_(kivo::rt::mpsc::channel<std::uint16_t>(4).first) {}

  // Like the other data calls below, this fails at once with Disconnected instead of blocking, so
  // a caller sees an error rather than a timeout.
  kivo::Result<Bytes, ClientError> get(std::string_view) override { return kivo::err(ClientError::Disconnected{}); }
  kivo::Result<kivo::Unit, ClientError> set(std::string_view, std::span<const std::uint8_t>) override {
    return kivo::err(ClientError::Disconnected{});
  }
  kivo::Result<Bytes, ClientError> request(std::string_view, std::span<const std::uint8_t>) override {
    return kivo::err(ClientError::Disconnected{});
  }
  kivo::Result<Subscription, ClientError> subscribe(std::string_view) override {
    return kivo::err(ClientError::Disconnected{});
  }
  kivo::Result<kivo_client::RawPublisher, ClientError> publisher(std::string_view) override {
    return kivo::err(ClientError::Disconnected{});
  }
  kivo::Result<kivo_client::time_sync::TimeSyncResult, ClientError> sync_time() override {
    return kivo::err(ClientError::Disconnected{});
  }
  kivo_client::stream::CancelSender cancel_sender() const override { return cancel_; }
  // Reports a live session although every data call fails, so the session check alone does not
  // mark the device as gone.
  bool session_alive() const override { return true; }
  // There is no link end to share, so callers get null.
  kivo_client::SharedLinkEnd link_end() const override { return nullptr; }
  kivo::rt::Handle handle() const override { return runtime_; }
  void close() override {}

 private:
  kivo::rt::Handle runtime_;
  kivo_client::stream::CancelSender cancel_;
};

// Builds a client device over an idle back-end without any network. The protocol text and the
// client_attach flag are the caller's choice, so a test can vary how the device presents itself.
inline SharedDevice zenoh_device(kivo::rt::Handle runtime, std::string sn, std::string protocol, bool client_attach) {
  kivo_client::DeviceIdentity id;
  id.name = "zen";
  id.serial_number = sn;
  kivo_client::device::DeviceInfo info;
  // The serial number is set in both the identity and the device info, so the two agree whichever
  // one is read.
  info.serial_number = sn;
  info.protocol = std::move(protocol);
  id.device_info = info;
  id.client_attach = client_attach;
  return kivo_client::ClientDevice::create(
      kivo_client::DeviceBackend::zenoh(std::make_shared<IdleZenohBackend>(std::move(runtime))), std::move(id));
}

}  // namespace kivo_sdk::manager::testing
