/*
 * Keeps device streams flowing to remote subscribers for as long as they want them. run()
 * announces "online", then alternates between reconcile(), which compares each resource's state
 * with what the remote side wants, and a select that sleeps until something changes. At most one
 * device subscribe is in progress at a time, and attempt_ended() turns its outcome into a
 * forwarder task, a timed retry or a block. Forwarders report back through the shared changed
 * flag, the notifier and their join handle. The loop ends on shutdown or loss of the device, and
 * the exit steps then run in a fixed order.
 */
#include "subscriptions.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "futures.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"

namespace kivo_client::bridge::subscriptions {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

namespace {

// What a subscription attempt gives back: the resource's index with the stream or the error.
struct AttemptResult {
  std::size_t index;
  // Held through a pointer: task outputs must be assignable, a stream is not.
  kivo::Result<std::unique_ptr<stream::RawStream>, ClientError> stream;
};

// The one subscribe in progress. The index is kept beside the handle because a task that fails
// gives back no AttemptResult to read it from.
struct Attempt {
  std::size_t index;
  rt::JoinHandle<AttemptResult> handle;
};

rt::JoinHandle<AttemptResult> start_attempt(const SharedDevice& device, std::string path, std::size_t index) {
  // The subscribe blocks, so it runs off the async threads. The closure owns copies of the device
  // handle and the path and does not refer to the resource list.
  return rt::spawn_blocking([device, path = std::move(path), index] {
    auto opened = device->subscribe_raw(path);
    if (!opened.ok()) return AttemptResult{index, kivo::err(std::move(opened).error())};
    return AttemptResult{index, std::make_unique<stream::RawStream>(std::move(opened).value())};
  });
}

// A status that cannot be read counts as "not matching", so in reconcile() such an error also
// stops a running forwarder.
bool matching_now(const BridgedResource& r, bool log_failure) {
  auto status = r.publisher->matching_status();
  if (status.ok()) return status.value().matching;
  if (log_failure)
    KIVO_DEBUG(log_target::kBridgeSubscriptions, "Bridge matching {} failed: {}", r.path, status.error().message);
  return false;
}

rt::Task<void> wait_for(rt::JoinHandle<void> handle) {
  auto ended = co_await handle;
  (void)ended;
}

// One pass over the resources (see the state rules in the header of run()).
rt::Task<void> reconcile(std::vector<BridgedResource>* resources, std::optional<Attempt>* attempt,
                         SharedDevice device) {
  const rt::Instant now = rt::Clock::now();
  for (std::size_t i = 0; i < resources->size(); ++i) {
    // Gives other tasks a turn at index 0, 16, 32 and so on, so that a long list does not hold the
    // thread for a whole pass.
    if (i % 16 == 0) {
      auto turn = co_await rt::yield_now();
      (void)turn;
    }
    BridgedResource& r = (*resources)[i];
    // The flag is cleared before the status is read. A change that arrives in between sets it
    // again and is handled in the next pass; clearing it afterwards would lose that change.
    const bool changed = r.matching_changed->exchange(false);
    const bool finished = r.forwarder && r.forwarder->is_finished();
    const bool due = r.retry_at && *r.retry_at <= now;
    if (!changed && !finished && !due) continue;

    const bool matching = matching_now(r, true);
    // A flip of the remote side is the one thing that lifts a block, and it also restarts the
    // back-off at 100 ms.
    if (matching != r.matching) {
      r.blocked = false;
      r.backoff = kInitialBackoff;
      r.matching = matching;
      KIVO_DEBUG(log_target::kBridgeSubscriptions, "Bridge matching {}: {}", r.path, matching);
    }
    if (!matching) {
      r.retry_at.reset();
      if (r.forwarder) {
        // The handle is moved out and awaited after the abort, so the old forwarder has ended
        // before this resource can get a new one.
        auto fwd = std::move(*r.forwarder);
        r.forwarder.reset();
        fwd.abort();
        co_await wait_for(std::move(fwd));
      }
      continue;
    }
    // The forwarder ended although it is still wanted. With a back-off of 100 ms the retry is set
    // 100 ms ahead and 200 ms is stored for the next failure; the check of retry_at below then
    // skips the resource in this pass.
    if (finished) {
      auto fwd = std::move(*r.forwarder);
      r.forwarder.reset();
      co_await wait_for(std::move(fwd));
      r.retry_at = now + r.backoff;
      r.backoff = next_backoff(r.backoff);
    }
    if (r.blocked || r.forwarder || (*attempt && (*attempt)->index == i)) continue;
    if (r.retry_at && *r.retry_at > now) continue;
    // Another resource holds the single attempt slot. Marking this one as due now makes a later
    // pass pick it up, although its changed flag has already been cleared.
    if (*attempt) {
      r.retry_at = now;
      continue;
    }
    r.retry_at.reset();
    *attempt = Attempt{i, start_attempt(device, r.path, i)};
    KIVO_DEBUG(log_target::kBridgeSubscriptions, "Bridge establishing subscription {}", r.path);
  }
}

// Settles a finished attempt. The matching state is read afresh because the remote side may have
// gone while the subscribe was blocking; storing it here also lets reconcile() see a later return
// as a flip, which clears a block set below.
void attempt_ended(std::vector<BridgedResource>& resources, rt::JoinHandle<AttemptResult>::Output outcome,
                   std::size_t index, const ShutdownSignal& shutdown, const rt::Notify& notifier) {
  BridgedResource& r = resources[index];
  r.matching = matching_now(r, false);
  if (!outcome.ok()) {
    KIVO_WARN(log_target::kBridgeSubscriptions, "Bridge SUB {} task failed: {}", r.path, outcome.error().message);
    r.blocked = true;
    return;
  }
  auto result = std::move(outcome).value();
  if (!result.stream.ok()) {
    const ClientError& e = result.stream.error();
    if (r.matching && is_retried(e)) {
      KIVO_DEBUG(log_target::kBridgeSubscriptions, "Bridge SUB {} will retry: {}", r.path, e.to_string());
      r.retry_at = rt::Clock::now() + r.backoff;
      r.backoff = next_backoff(r.backoff);
    } else {
      KIVO_WARN(log_target::kBridgeSubscriptions, "Bridge SUB {} failed: {}", r.path, e.to_string());
      r.blocked = true;
    }
    return;
  }
  // No forwarder is started once shutdown is set, even if the subscribe succeeded.
  if (r.matching && shutdown.value() == 0) {
    KIVO_DEBUG(log_target::kBridgeSubscriptions, "Bridge forwarding {}", r.path);
    r.backoff = kInitialBackoff;
    r.forwarder = rt::spawn(forward(std::move(*result.stream.value()), r.publisher, r.matching_changed, notifier));
  }
  // Otherwise the stream goes here, which cancels the device subscription.
}

// Completes when a present forwarder has ended. The forwarder wakes the main
// task itself just before its end is visible, so the main task also waits for
// the end as such (the outcome is consumed here; nobody needs it).
class AnyForwarderEnded {
 public:
  using Output = kivo::Unit;
  explicit AnyForwarderEnded(std::vector<BridgedResource>& resources) : resources_(&resources) {}
  std::optional<Output> poll(rt::Context& cx) {
    // Which forwarder ended is not reported, since the next reconcile() finds it through
    // is_finished().
    for (auto& r : *resources_) {
      if (r.forwarder && (r.forwarder->is_finished() || r.forwarder->poll(cx))) return Output{};
    }
    return std::nullopt;
  }

 private:
  std::vector<BridgedResource>* resources_;
};

// Sets the changed flag and wakes the main task however the forwarder ends.
struct ForwarderEnd {
  std::shared_ptr<std::atomic<bool>> changed;
  rt::Notify notifier;
  ~ForwarderEnd() {
    // The flag is set before the wake-up; the other way round the main task could run, find
    // nothing changed and skip the resource.
    changed->store(true);
    notifier.notify_one();
  }
};

}  // namespace

// From 100 ms the steps are 200, 400, 800, 1600, 3200 and then 5000, because 6400 is over the
// limit.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) { return std::min(current * 2, kMaxBackoff); }

// Of the session errors only two are retried. Any kind not listed here makes attempt_ended() block
// the resource.
bool is_retried(const ClientError& error) {
  if (const auto* s = error.get_if<ClientError::Session>()) {
    return s->error.is<SessionError::NotEstablished>() || s->error.is<SessionError::HeartbeatTimeout>();
  }
  return error.is<ClientError::Transport>() || error.is<ClientError::ConnectionTimeout>() ||
         error.is<ClientError::OperationTimeout>() || error.is<ClientError::Disconnected>() ||
         error.is<ClientError::NoData>() || error.is<ClientError::ClockJump>() || error.is<ClientError::Lagged>();
}

rt::Task<void> forward(stream::RawStream stream, std::shared_ptr<zn::Publisher> publisher,
                       std::shared_ptr<std::atomic<bool>> changed, rt::Notify notifier) {
  // Declared first so that it runs last, after the stream has been released.
  ForwarderEnd end{std::move(changed), std::move(notifier)};
  // Held in an optional so that the stream can be released explicitly at the end, ahead of the
  // signal sent by ForwarderEnd.
  std::optional<stream::RawStream> held(std::move(stream));
  for (;;) {
    auto next = held->recv();
    auto message = co_await next;
    if (!message.ok()) {
      if (message.error().is<ClientError::Disconnected>()) break;
      continue;  // lagged: go on with the oldest message still held
    }
    const auto& payload = message.value();
    auto put = publisher->put(zn::Bytes(std::vector<std::uint8_t>(payload->begin(), payload->end())));
    if (!put.ok()) {
      KIVO_WARN(log_target::kBridgeSubscriptions, "Bridge publish {} failed: {}", publisher->key_expr().as_str(),
                put.error().message);
      // Ending here hands recovery to reconcile(), which subscribes again after the back-off if
      // the resource still matches.
      break;
    }
    // A stream with a backlog could otherwise keep this task running without a break.
    auto turn = co_await rt::yield_now();
    (void)turn;
  }
  held.reset();
  publisher.reset();
}

rt::Task<void> run(MainTaskArgs args) {
  auto& resources = args.resources;
  auto online = args.session->put(zenoh_keys::status(args.serial), zn::Bytes::from_string("online"));
  Readiness report = kivo::Unit{};
  // A failed put does not return early: the stop makes the loop break at its first check, so the
  // normal exit below still ends the query task and releases everything.
  if (!online.ok()) {
    report = kivo::err(BridgeError::Zenoh{online.error().message});
    args.shutdown.stop();
  }
  (void)args.ready.send(std::move(report));

  std::optional<Attempt> attempt;
  for (;;) {
    if (args.shutdown_rx.borrow() != 0 || !args.device->is_connected()) break;
    co_await reconcile(&resources, &attempt, args.device);

    std::optional<rt::Instant> deadline;
    for (const auto& r : resources) {
      if (r.retry_at && (!deadline || *r.retry_at < *deadline)) deadline = r.retry_at;
    }
    std::optional<rt::Sleep> sleep;
    // No timer is armed during an attempt, because reconcile() could not start another one.
    // Resources marked as due "now" would otherwise wake the loop again and again until the
    // attempt ends.
    if (deadline && !attempt) sleep.emplace(*deadline);
    auto changed = args.shutdown_rx.changed();
    auto woken = args.notifier.notified();
    // The indexes tested below follow this argument order: 0 is shutdown, 3 is the attempt. The
    // other events need no branch, as the next pass of reconcile() deals with them.
    auto event = co_await rt::select(changed, woken, detail::when(sleep),
                                     detail::When<rt::JoinHandle<AttemptResult>>(attempt ? &attempt->handle : nullptr),
                                     AnyForwarderEnded(resources));
    if (event.index() == 0) break;
    if (event.index() == 3) {
      const std::size_t index = attempt->index;
      attempt.reset();
      attempt_ended(resources, std::get<3>(std::move(event)), index, args.shutdown, args.notifier);
    }
  }

  // Exit: forwarders, the attempt in progress, the query task, the token, "offline".
  for (auto& r : resources) {
    if (r.forwarder) r.forwarder->abort();
  }
  for (auto& r : resources) {
    if (!r.forwarder) continue;
    auto fwd = std::move(*r.forwarder);
    r.forwarder.reset();
    co_await wait_for(std::move(fwd));
  }
  if (attempt) {
    auto handle = std::move(attempt->handle);
    attempt.reset();
    auto ended = co_await handle;
    (void)ended;  // a stream is released here, which cancels the device subscription
  }
  {
    // Moving these into a scope releases the list first, then the device, then the receiver,
    // before the query task is awaited. The reference `resources` must not be used after this
    // point.
    auto released_rx = std::move(args.shutdown_rx);
    auto released_device = std::move(args.device);
    auto released_list = std::move(args.resources);
  }
  // Needed when the loop ended because the device was lost: the query task runs until the signal
  // is set, so the wait below would not end without it.
  args.shutdown.stop();
  auto query_end = co_await args.query_task;
  if (!query_end.ok()) {
    KIVO_WARN(log_target::kBridge, "Bridge query task for {} failed during shutdown: {}", args.serial,
              query_end.error().message);
  }
  // The token goes only after the query task has ended, so the bridge counts as alive while queued
  // queries are still being answered.
  args.token.undeclare();
  (void)args.session->put(zenoh_keys::status(args.serial), zn::Bytes::from_string("offline"));
}

}  // namespace kivo_client::bridge::subscriptions
