/*
 * Reports bridges of a device going down and coming up, based on zenoh liveliness samples. The
 * subscriber's callback only puts the key and kind on an unbounded channel, and a spawned task
 * takes them in order and runs the caller's callbacks, which therefore never run inside the zenoh
 * callback.
 */
#include "kivo_client/bridge/watcher.hpp"

#include <optional>
#include <utility>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"

namespace kivo_client::bridge {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

namespace {

struct AliveSample {
  std::string key;
  zn::SampleKind kind;
};

// Owns the subscriber, which keeps the declaration in place while the loop runs. Samples whose key
// does not parse as an alive key are skipped.
rt::Task<void> watch(zn::Subscriber subscriber, rt::mpsc::Receiver<AliveSample> samples,
                     std::shared_ptr<BridgeWatcher::Callback> on_down, std::shared_ptr<BridgeWatcher::Callback> on_up) {
  for (;;) {
    auto next = samples.recv();
    auto sample = co_await next;
    if (!sample) break;
    auto device = zenoh_keys::parse_alive_key(sample->key);
    if (!device) continue;
    if (sample->kind == zn::SampleKind::Delete) {
      KIVO_WARN(log_target::kWatcher, "Bridge down: device {}", *device);
      (*on_down)(*device);
    } else {
      KIVO_INFO(log_target::kWatcher, "Bridge up: device {}", *device);
      if (on_up) (*on_up)(*device);
    }
  }
  subscriber.undeclare();
}

}  // namespace

// on_up may be null, but on_down is called unchecked and must be set. A failed declaration returns
// its message and spawns no task.
kivo::Result<rt::JoinHandle<void>, std::string> BridgeWatcher::start(std::shared_ptr<zn::Session> session,
                                                                     std::string_view serial_number,
                                                                     std::shared_ptr<Callback> on_down,
                                                                     std::shared_ptr<Callback> on_up) {
  const std::string key = zenoh_keys::alive(key_segment(serial_number));
  auto channel = rt::mpsc::unbounded_channel<AliveSample>();
  auto tx = std::move(channel.first);
  // With history on, bridges that are already alive are delivered too and are reported as up.
  auto declared = session->liveliness().declare_subscriber(
      key,
      [tx](const zn::Sample& s) {
        (void)tx.send(AliveSample{s.key_expr.as_str(), s.kind});
      },
      zn::LivelinessSubscriberOptions{.history = true});
  auto subscriber = KIVO_TRY(std::move(declared).map_err([](const auto& e) { return e.message; }));
  return rt::spawn(watch(std::move(subscriber), std::move(channel.second), std::move(on_down), std::move(on_up)));
}

}  // namespace kivo_client::bridge
