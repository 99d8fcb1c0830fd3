/*
 * Serves a device's resources over a Zenoh session from a runtime the back-end owns. Gets, sets
 * and requests become queries and publishing becomes puts, each a coroutine that run() carries out
 * while the caller waits. Subscriptions of one path share a single Zenoh subscriber: its callback
 * queues samples, a task forwards them to a broadcast channel, and each stream reads from that
 * channel. The table of these paths is shared with the forwarding tasks under a mutex. create()
 * has to be used to build an object, as it starts the background tasks; close() takes effect once
 * and stops them, except for the command drain, which the destructor ends.
 */
#include "kivo_client/backend/zenoh/backend.hpp"

#include <fmt/format.h>

#include <utility>

#include "fatal.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_client/zenoh/time_sync.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_client {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;
using Bytes = ZenohBackendInterface::Bytes;

// One entry per subscribed path. The table is held by shared pointer because each forwarding task
// removes its own entry when it ends, which may be after the back-end has gone.
struct ZenohBackend::Subscriptions {
  struct Entry {
    stream::StreamSender sender;
    rt::JoinHandle<void> task;
    // Tells two successive subscriptions of one path apart. Numbers are handed out from 1, so the
    // default 0 matches no task.
    std::uint64_t generation = 0;
  };
  std::mutex m;
  std::map<std::string, Entry> entries;
  std::uint64_t next_generation = 1;
};

namespace {

[[noreturn]] void invariant(const char* text) { detail::log_and_abort(log_target::kBackend, text); }

// Ids of dropped streams: the Zenoh back-end has nothing to cancel on the
// device (the subscriber goes with its last stream), so they are only taken
// off the queue, which keeps droppers from waiting for room.
rt::Task<void> drain_stream_commands(stream::CancelReceiver rx) {
  for (;;) {
    auto next = rx.recv();
    auto id = co_await std::move(next);
    if (!id) co_return;
  }
}

// Ends at once. It gives back-ends without periodic time synchronisation a valid task handle, so
// close() can abort it without a special case.
rt::Task<void> empty_task() { co_return; }

// Forwards one path's samples to its broadcast channel until the last stream
// is gone (noticed at the first sample after it) or the subscriber ends.
rt::Task<void> sample_task(std::shared_ptr<zn::Subscriber> subscriber, rt::mpsc::Receiver<zn::Bytes> samples,
                           stream::StreamSender sender, std::shared_ptr<ZenohBackend::Subscriptions> subscriptions,
                           std::string path, std::uint64_t generation) {
  bool first = true;
  for (;;) {
    auto next = samples.recv();
    auto sample = co_await std::move(next);
    if (!sample) break;
    if (first) {
      KIVO_DEBUG(log_target::kBackend, "ZenohBackend: first sample received for '{}' ({} bytes)", path, sample->size());
      first = false;
    }
    // The sample is copied once into shared storage, and the streams of the path then share that
    // one buffer.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(sample->to_vector());
    if (!sender.send(std::move(shared)).ok()) break;
  }
  // Declared outside the lock's scope so that the entry, with its sender and this task's own
  // handle, is destroyed after the mutex is released.
  std::optional<ZenohBackend::Subscriptions::Entry> removed;
  {
    std::lock_guard lk(subscriptions->m);
    auto it = subscriptions->entries.find(path);
    // Only this task's own entry: a later subscription of the path has its own.
    if (it != subscriptions->entries.end() && it->second.generation == generation) {
      removed.emplace(std::move(it->second));
      subscriptions->entries.erase(it);
    }
  }
  subscriber.reset();  // undeclares
}

// Wraps a Zenoh error as the client sees it.
ClientError protocol(const ZenohError& e) { return ClientError::from_zenoh_error(e); }

// Runs one query and returns the reply's bytes. With `no_reply_is_timeout` set, a missing reply
// becomes OperationTimeout; otherwise it is wrapped like the other Zenoh errors. request() sets
// the flag, get() and set() do not.
rt::Task<kivo::Result<Bytes, ClientError>> query_task(ZenohProxy proxy, std::string op, std::string selector,
                                                      std::optional<Bytes> payload, bool no_reply_is_timeout) {
  auto q = zenoh_proxy::query(std::move(proxy), std::move(op), std::move(selector), std::move(payload));
  auto r = co_await std::move(q);
  if (r.ok()) co_return std::move(r).value();
  if (no_reply_is_timeout && r.error().is<ZenohError::NoReply>()) co_return kivo::err(ClientError::OperationTimeout{});
  co_return kivo::err(protocol(r.error()));
}

rt::Task<kivo::Result<kivo::Unit, ClientError>> put_task(ZenohProxy proxy, std::string path, Bytes payload) {
  auto p = zenoh_proxy::put(std::move(proxy), std::move(path), std::move(payload));
  auto r = co_await std::move(p);
  KIVO_CO_TRY(std::move(r).map_err(protocol));
  co_return kivo::Unit{};
}

// Closes the session but waits no longer than `lease_ms`. A timeout or a failed close is only
// logged and the result is success either way, so shutting down cannot fail on it.
rt::Task<kivo::Result<kivo::Unit, ClientError>> close_session_task(std::shared_ptr<zn::Session> session,
                                                                   std::uint64_t lease_ms) {
  // The close blocks, so it runs on a blocking thread rather than a worker. The lambda holds the
  // session, which keeps it alive if the close outlasts the wait.
  auto closing = rt::spawn_blocking([session] { return session->close(); });
  auto limited = rt::timeout(std::chrono::milliseconds(lease_ms), closing);
  auto waited = co_await limited;
  if (!waited.ok()) {
    KIVO_DEBUG(log_target::kBackend, "zenoh owned session close timed out after {}ms (lease)", lease_ms);
    co_return kivo::Unit{};
  }
  auto joined = std::move(waited).value();
  if (joined.ok() && !joined.value().ok()) {
    KIVO_DEBUG(log_target::kBackend, "zenoh owned session close: {}", joined.value().error().message);
  }
  co_return kivo::Unit{};
}

rt::Task<kivo::Result<time_sync::TimeSyncResult, ClientError>> probe_task(ZenohProxy proxy,
                                                                          time_sync::OffsetCell offset) {
  auto p = zenoh_time_probe(std::move(proxy), std::move(offset));
  auto r = co_await std::move(p);
  co_return r;
}

// The publisher a client device hands out: puts on one resource key.
class ZenohRawPublisher final : public RawPublisherObject {
 public:
  // The weak pointer lets a publisher outlive its back-end without holding it, and its runtime,
  // open.
  ZenohRawPublisher(std::weak_ptr<ZenohBackend> backend, std::string path)
      : backend_(std::move(backend)), path_(std::move(path)) {}
  kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) override {
    // The lock keeps the back-end alive for the whole put. A back-end that is gone and one that is
    // closed give the same answer, Disconnected.
    auto backend = backend_.lock();
    if (!backend || !backend->session_alive()) return kivo::err(ClientError::Disconnected{});
    return backend->publish(path_, payload);
  }

 private:
  std::weak_ptr<ZenohBackend> backend_;
  std::string path_;
};

}  // namespace

// The command sender made here has already lost its receiver; it only fills the member until
// create() puts the working one in its place.
ZenohBackend::ZenohBackend(ZenohProxy proxy, rt::Runtime runtime)
    : proxy_(std::move(proxy)),
      runtime_(std::move(runtime)),
      subscriptions_(std::make_shared<Subscriptions>()),
      stream_commands_(rt::mpsc::channel<std::uint16_t>(kZenohStreamCommandCapacity).first),
      time_offset_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

// Builds the object and then starts its tasks. The pointer is shared from the start because
// publisher() hands out weak pointers to the object.
std::shared_ptr<ZenohBackend> ZenohBackend::create(ZenohProxy proxy, rt::Runtime runtime, Role role) {
  std::shared_ptr<ZenohBackend> b(new ZenohBackend(std::move(proxy), std::move(runtime)));
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(kZenohStreamCommandCapacity);
  b->stream_commands_ = std::move(tx);
  // The receiver moves into the drain task, which ends when the channel's senders are gone or the
  // destructor aborts it.
  b->stream_command_drain_ = b->runtime_->spawn(drain_stream_commands(std::move(rx)));
  // Only the router role corrects the clock offset in the background. The task and sync_time()
  // work on the same offset cell.
  b->time_sync_task_ = role == Role::Router ? b->runtime_->spawn(zenoh_time_sync_task(b->proxy_, b->time_offset_))
                                            : b->runtime_->spawn(empty_task());
  return b;
}

// close() comes first because closing an owned session still needs a running runtime.
ZenohBackend::~ZenohBackend() {
  close();
  stream_command_drain_.abort();
  // The last holder may be a task of this very runtime: its worker cannot wait
  // for its own runtime to stop.
  if (auto current = rt::Handle::try_current(); runtime_ && current && *current == runtime_->handle()) {
    // This stops the runtime without waiting for its workers. On other threads the member is left
    // to its normal destruction.
    std::move(*runtime_).shutdown_background();
  }
}

const rt::Runtime& ZenohBackend::runtime() const {
  if (!runtime_) invariant("Zenoh runtime accessed after shutdown");
  return *runtime_;
}

rt::Handle ZenohBackend::handle() const { return runtime().handle(); }

namespace {

// Holds whatever subscriber type the session returns behind the PresenceWatch interface. It has no
// methods of its own: the watch lasts as long as the object.
template <class Subscriber>
class LivelinessWatch final : public PresenceWatch {
 public:
  explicit LivelinessWatch(Subscriber subscriber) : subscriber_(std::move(subscriber)) {}

 private:
  Subscriber subscriber_;
};

}  // namespace

kivo::Result<std::unique_ptr<PresenceWatch>, ClientError> ZenohBackend::watch_presence(
    std::function<void()> on_gone) const {
  // Without a session this is a success holding a null pointer, so callers have to test the
  // pointer as well as the result.
  if (!proxy_.session) return std::unique_ptr<PresenceWatch>{};
  const std::string key = zenoh_keys::alive(proxy_.sn_key);
  auto declared =
      proxy_.session->liveliness().declare_subscriber(key, [on_gone = std::move(on_gone)](const zn::Sample& s) {
        // Delete means that the device's liveliness token has gone. Other samples, such as the
        // token appearing, are ignored.
        if (s.kind == zn::SampleKind::Delete) on_gone();
      });
  if (!declared.ok()) return kivo::err(protocol(ZenohError::Subscribe{key + ": " + declared.error().message}));
  using Subscriber = std::decay_t<decltype(std::move(declared).value())>;
  return std::unique_ptr<PresenceWatch>(std::make_unique<LivelinessWatch<Subscriber>>(std::move(declared).value()));
}

// A check at the start of an operation only; close() may still run while the operation is under
// way.
kivo::Result<kivo::Unit, ClientError> ZenohBackend::ensure_alive() const {
  if (!session_alive_.load()) return kivo::err(ClientError::Disconnected{});
  return kivo::Unit{};
}

// Runs a task on the back-end's own runtime and blocks until it is done. The way of waiting
// depends on the calling thread: outside a runtime it can block on the task directly, while inside
// one it spawns the task and waits for its handle. A runtime that stops under the task is a broken
// invariant and aborts the process.
template <class T>
kivo::Result<T, ClientError> ZenohBackend::run(rt::Task<kivo::Result<T, ClientError>> task) const {
  const auto& runtime = this->runtime();
  if (rt::current_flavor() == rt::Flavor::None) {
    auto r = runtime.block_on(std::move(task));
    if (!r.ok()) invariant("ZenohBackend runtime dropped unexpectedly");
    return std::move(r).value();
  }
  auto joined = runtime.spawn(std::move(task));
  auto waited = rt::wait_blocking(joined);
  if (!waited.ok()) {
    if (waited.error().kind == rt::BlockOnError::Kind::CurrentThreadRuntime) {
      // A thread that drives a single-threaded runtime must not block. The task has already been
      // spawned, so it is aborted before the error is returned.
      joined.abort();
      return kivo::err(ClientError::CurrentThreadRuntimeNotSupported{});
    }
    invariant("ZenohBackend runtime dropped unexpectedly");
  }
  // Two layers are left here: whether the task was joined, and the task's own result. Only the
  // second is returned to the caller.
  auto out = std::move(waited).value();
  if (!out.ok()) invariant("ZenohBackend runtime dropped unexpectedly");
  return std::move(out).value();
}

kivo::Result<Bytes, ClientError> ZenohBackend::get(std::string_view path) {
  KIVO_TRY(ensure_alive());
  return run(query_task(proxy_, "GET", zenoh_keys::resource(proxy_.sn_key, path), std::nullopt, false));
}

kivo::Result<kivo::Unit, ClientError> ZenohBackend::set(std::string_view path, std::span<const std::uint8_t> value) {
  KIVO_TRY(ensure_alive());
  // The reply's bytes are dropped; only an error leaves through the macro.
  KIVO_TRY(run(
      query_task(proxy_, "SET", zenoh_keys::resource(proxy_.sn_key, path), Bytes(value.begin(), value.end()), false)));
  return kivo::Unit{};
}

// Sends the same SET query as set(), but returns the reply's bytes and reports a missing reply as
// a timeout.
kivo::Result<Bytes, ClientError> ZenohBackend::request(std::string_view path, std::span<const std::uint8_t> payload) {
  KIVO_TRY(ensure_alive());
  return run(query_task(proxy_, "SET", zenoh_keys::resource(proxy_.sn_key, path), Bytes(payload.begin(), payload.end()),
                        true));
}

// Makes no check of the session itself; ZenohRawPublisher::send does so before it calls.
kivo::Result<kivo::Unit, ClientError> ZenohBackend::publish(std::string_view path,
                                                            std::span<const std::uint8_t> payload) {
  return run(put_task(proxy_, std::string(path), Bytes(payload.begin(), payload.end())));
}

kivo::Result<RawPublisher, ClientError> ZenohBackend::publisher(std::string_view path) {
  KIVO_TRY(ensure_alive());
  return RawPublisher(std::make_unique<ZenohRawPublisher>(weak_from_this(), std::string(path)));
}

kivo::Result<time_sync::TimeSyncResult, ClientError> ZenohBackend::sync_time() {
  KIVO_TRY(ensure_alive());
  return run(probe_task(proxy_, time_offset_));
}

// The first subscription of a path declares the Zenoh subscriber and starts its task; later ones
// only add a receiver to the existing channel. The mutex is not held while declaring, so two first
// calls can overlap, and the table is looked up again before the new entry goes in.
kivo::Result<ZenohBackend::Subscription, ClientError> ZenohBackend::subscribe(std::string_view path_view) {
  KIVO_TRY(ensure_alive());
  std::string path(path_view);
  {
    std::lock_guard lk(subscriptions_->m);
    if (auto it = subscriptions_->entries.find(path); it != subscriptions_->entries.end()) {
      const std::uint16_t id = next_stream_id_.fetch_add(1);
      return Subscription{id, it->second.sender.subscribe()};
    }
  }
  const std::string key = zenoh_keys::resource(proxy_.sn_key, path);
  KIVO_DEBUG(log_target::kBackend, "ZenohBackend: subscribing to '{}' (zenoh key: {})", path, key);
  if (!proxy_.session) return kivo::err(protocol(ZenohError::Subscribe{"no session"}));
  // Named halves, not a structured binding: a lambda captures the sender
  // (clang before 16 cannot capture a binding).
  auto samples = rt::mpsc::unbounded_channel<zn::Bytes>();
  auto sample_tx = std::move(samples.first);
  auto sample_rx = std::move(samples.second);
  // The callback only queues the payload. The channel is unbounded, so it does not wait for room,
  // and samples that arrive before the task starts are kept for it.
  auto declared =
      proxy_.session->declare_subscriber(key, [sample_tx](const zn::Sample& s) { (void)sample_tx.send(s.payload); });
  auto declared_subscriber =
      KIVO_TRY(std::move(declared).map_err([](const auto& e) { return protocol(ZenohError::Subscribe{e.message}); }));
  auto subscriber = std::make_shared<zn::Subscriber>(std::move(declared_subscriber));

  // The first receiver is made with the channel, before the task runs; otherwise an early sample
  // could find no stream and end the task.
  auto [sender, receiver] = rt::broadcast::channel<message::SharedBytes>(kZenohBroadcastCapacity);
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(subscriptions_->m);
    // Taken before the task is spawned, as the task carries the number. If task 4 ends after the
    // path was subscribed again as 5, it finds 5 in the entry and leaves it alone.
    generation = subscriptions_->next_generation++;
  }
  auto task = runtime().spawn(
      sample_task(std::move(subscriber), std::move(sample_rx), sender, subscriptions_, path, generation));
  const std::uint16_t id = next_stream_id_.fetch_add(1);

  std::lock_guard lk(subscriptions_->m);
  if (auto it = subscriptions_->entries.find(path); it != subscriptions_->entries.end()) {
    // A concurrent first subscription of the path won.
    task.abort();
    // The caller joins the winner's channel under the id it has already drawn; the receiver made
    // above is dropped.
    return Subscription{id, it->second.sender.subscribe()};
  }
  subscriptions_->entries.emplace(path, Subscriptions::Entry{std::move(sender), std::move(task), generation});
  return Subscription{id, std::move(receiver)};
}

// Counts paths, not streams: three subscriptions of one path count as one.
std::size_t ZenohBackend::subscription_count() const {
  std::lock_guard lk(subscriptions_->m);
  return subscriptions_->entries.size();
}

void ZenohBackend::close() {
  // The exchange lets exactly one caller through, so an explicit close followed by the
  // destructor's, or two at once, does the work a single time.
  if (!session_alive_.exchange(false)) return;
  time_sync_task_.abort();
  std::map<std::string, Subscriptions::Entry> taken;
  {
    std::lock_guard lk(subscriptions_->m);
    // The entries are taken out under the lock but aborted and destroyed after it, because a
    // forwarding task that is ending locks the same mutex.
    taken.swap(subscriptions_->entries);
  }
  for (auto& [path, entry] : taken) entry.task.abort();
  taken.clear();
  if (!proxy_.session) return;
  // The session may be the one shared with other clients, recognised by its Zenoh id. That one is
  // left open; only a session of the back-end's own is closed below.
  if (auto shared = shared_session_if_open(); shared && shared->zid() == proxy_.session->zid()) return;
  (void)run(close_session_task(proxy_.session, zenoh_lease_ms()));
}

}  // namespace kivo_client
