/*
 * Turns calls on the public handles into router operations and brings routed events back to the
 * user. A declaration parses its key, takes a fresh entity id, registers it with the router and
 * wraps both in a Declaration, whose end withdraws the entity and closes its sinks. Events return
 * through a sink: one kind posts to the session's callback worker, the other pushes into a FIFO
 * that the caller's Receiver shares. The closed() checks up front only give an early answer; a
 * close can still slip in behind them, so the router's own refusal is checked too.
 */
#include <atomic>
#include <cstdio>
#include <utility>

#include "access.hpp"
#include "callback_slot.hpp"
#include "session_core.hpp"

namespace kivo::zenoh {

using detail::Access;
using detail::CallbackSlot;
using detail::Declaration;
using detail::EntityId;
using detail::SessionCore;
using detail::Worker;

namespace {

// Sinks of a local session: callbacks run on the session's callback worker,
// FIFOs are filled where the event is routed.

// A sink whose events go to a callback on the worker; `Arg` is how the sink
// interface passes the event.
template <class Sink, class Event, class Arg = const Event&>
class CallbackSink final : public Sink {
 public:
  CallbackSink(std::shared_ptr<Worker> w, typename CallbackSlot<Event>::Fn cb)
      : worker_(std::move(w)), slot_(std::make_shared<CallbackSlot<Event>>(std::move(cb))) {}
  void deliver(Arg event) override {
    // The task owns a copy of the event and a share of the slot, and does not use `this`: the sink
    // and the caller's event may both be gone when the worker gets to it.
    worker_->post([slot = slot_, event = Event(event)] { slot->invoke(event); });
  }
  // Acts on the slot, not on the worker's queue: tasks already posted hold the same slot and still
  // call invoke() on it after this.
  void close() override { slot_->disable(); }

 private:
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<CallbackSlot<Event>> slot_;
};

using CallbackSampleSink = CallbackSink<detail::SampleSink, Sample>;
using CallbackQuerySink = CallbackSink<detail::QuerySink, Query>;
using CallbackMatchingSink = CallbackSink<detail::MatchingSink, MatchingStatus, MatchingStatus>;

class FifoSampleSink final : public detail::SampleSink {
 public:
  explicit FifoSampleSink(std::shared_ptr<detail::Fifo<Sample>> fifo) : fifo_(std::move(fifo)) {}
  void deliver(const Sample& sample) override { fifo_->push(sample); }
  void close() override { fifo_->close(); }

 private:
  // The Receiver is built from this same FIFO, so samples pushed here are what its holder reads.
  std::shared_ptr<detail::Fifo<Sample>> fifo_;
};

class CallbackReplySink final : public detail::ReplySink {
 public:
  CallbackReplySink(std::shared_ptr<Worker> w, ReplyCallback on_reply, DoneCallback on_done)
      : worker_(std::move(w)),
        reply_(std::make_shared<CallbackSlot<Reply>>(std::move(on_reply))),
        done_(std::make_shared<CallbackSlot<>>(std::move(on_done))) {}
  void reply(const Reply& reply) override {
    worker_->post([slot = reply_, reply] { slot->invoke(reply); });
  }
  // Posted rather than run at once, so that it queues behind the replies posted before it.
  // Disabling the slots here instead of inside the task would act ahead of replies still waiting
  // in the queue.
  void done() override {
    worker_->post([reply = reply_, done = done_] {
      // Must come before the two disables, since the second one turns off the very slot this call
      // goes through.
      done->invoke();
      reply->disable();
      done->disable();
    });
  }
  // Unlike done(), this takes effect on the calling thread at once and does not invoke the done
  // callback.
  void close() override {
    reply_->disable();
    done_->disable();
  }

 private:
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<CallbackSlot<Reply>> reply_;
  std::shared_ptr<CallbackSlot<>> done_;
};

class FifoReplySink final : public detail::ReplySink {
 public:
  explicit FifoReplySink(std::shared_ptr<detail::Fifo<Reply>> fifo) : fifo_(std::move(fifo)) {}
  void reply(const Reply& reply) override { fifo_->push(reply); }
  // A FIFO has no separate done event: its closing is what tells the reader that no more replies
  // come, so done() and close() do the same.
  void done() override { fifo_->close(); }
  void close() override { fifo_->close(); }

 private:
  std::shared_ptr<detail::Fifo<Reply>> fifo_;
};

}  // namespace

// ---- Declaration ------------------------------------------------------------

namespace detail {

// Leaves the source with a null router and id 0, so its destructor withdraws nothing and the
// entity has one owner.
Declaration::Declaration(Declaration&& other) noexcept
    : router_(std::move(other.router_)), id_(std::exchange(other.id_, 0)) {}

Declaration& Declaration::operator=(Declaration&& other) noexcept {
  if (this != &other) {
    // The entity held so far is withdrawn first, because overwriting the two fields would lose
    // what is needed to remove it. The self check above keeps a self-move from undeclaring its own
    // entity.
    undeclare();
    router_ = std::move(other.router_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Declaration::~Declaration() { undeclare(); }

void Declaration::undeclare() {
  // Id 0 stands for no entity, so a repeated call or one on a moved-from object ends here.
  if (!router_ || id_ == 0) return;
  auto sinks = router_->remove(id_);
  // The object is reset before the sinks are closed, so a call that comes back here during close()
  // finds nothing left to undeclare.
  id_ = 0;
  router_.reset();
  for (auto& s : sinks) s->close();
}

}  // namespace detail

// ---- ZenohId ----------------------------------------------------------------

std::string ZenohId::to_string() const {
  // Two digits per byte, first byte first, so a 16-byte id gives 32 characters, leading zeros
  // included.
  std::string out;
  out.reserve(32);
  // Two digits and the terminating zero. The width in %02x matters: byte 10 must add "0a", not
  // "a", or the text would be ambiguous.
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// ---- Query ------------------------------------------------------------------

Query::Handle::~Handle() { responder->finish(); }

// These three return references into the responder, not copies, so a result must not be used after
// the responder is gone.
const KeyExpr& Query::key_expr() const { return h_->responder->key; }
const std::string& Query::parameters() const { return h_->responder->parameters; }
const std::optional<Bytes>& Query::payload() const { return h_->responder->payload; }

// Joins what start_get() splits: key a/b with parameters x=1 gives "a/b?x=1", and with empty
// parameters just "a/b", without the '?'.
std::string Query::selector() const {
  const auto& r = *h_->responder;
  return r.parameters.empty() ? r.key.as_str() : r.key.as_str() + "?" + r.parameters;
}

Result<Unit> Query::reply(std::string_view key_expr, Bytes payload) const {
  auto key = KIVO_TRY(KeyExpr::make(key_expr));
  const auto& r = *h_->responder;
  // The reply's key may differ from the query's as long as the two overlap: a query on a/b refuses
  // a reply on a/c. The refusal comes before the responder is touched, so it does not use up the
  // query.
  if (!key.intersects(r.key)) {
    return make_error("reply key expression '" + key.as_str() + "' does not intersect the query's '" + r.key.as_str() +
                      "'");
  }
  return h_->responder->reply(Reply(Sample{std::move(key), std::move(payload), SampleKind::Put}));
}

// An error reply carries no key, so there is no intersection to check as in reply().
Result<Unit> Query::reply_err(Bytes payload) const {
  return h_->responder->reply(Reply(ReplyError{std::move(payload)}));
}

// ---- Publisher --------------------------------------------------------------

Result<Unit> Publisher::put(Bytes payload) const {
  // The publisher holds its session weakly and does not keep it alive; a session that is gone and
  // one that is closed give the same error.
  auto s = session_.lock();
  if (!s || s->closed()) return SessionCore::closed_error();
  // Tests whether the router still knows this publisher, not whether anyone matches: a put without
  // a matching subscriber goes on to route_put().
  if (!s->router->publisher_matching(id_)) return make_error("publisher undeclared");
  if (auto e = SessionCore::route_error(
          s->router->route_put(s->id, Sample{key_, std::move(payload), SampleKind::Put}, express_))) {
    return *e;
  }
  return Unit{};
}

Result<MatchingStatus> Publisher::matching_status() const {
  auto s = session_.lock();
  if (!s || s->closed()) return SessionCore::closed_error();
  // Two answers in one: an empty result means the publisher is no longer declared, a present one
  // holds the status itself.
  auto m = s->router->publisher_matching(id_);
  if (!m) return make_error("publisher undeclared");
  return MatchingStatus{*m};
}

Result<MatchingListener> Publisher::declare_matching_listener(MatchingCallback callback) const {
  auto s = session_.lock();
  if (!s || s->closed()) return SessionCore::closed_error();
  auto sink = std::make_shared<CallbackMatchingSink>(s->callbacks, std::move(callback));
  EntityId id = detail::next_entity_id();
  // The listener has an id of its own, and id_ names the publisher it watches. Withdrawing the
  // listener through its Declaration therefore leaves the publisher declared.
  if (!s->router->add_matching_listener(s->id, id, id_, sink)) {
    sink->close();
    // Asks closed() again because the refusal may come from a close that began after the check at
    // the top; otherwise it is the publisher that is missing.
    return make_error(s->closed() ? "session closed" : "publisher undeclared");
  }
  return Access::make_listener(Declaration(s->router, id));
}

// ---- Session ----------------------------------------------------------------

Result<Session> Session::open(Config config) {
  auto core = KIVO_TRY(SessionCore::open(std::move(config)));
  return Session(std::move(core));
}

const ZenohId& Session::zid() const noexcept { return core_->zid; }
bool Session::is_closed() const noexcept { return core_->closed(); }

// Two separate relaxed loads: the counts can come from slightly different moments, so a caller
// should not expect them to agree exactly.
LinkStats Session::link_stats() const {
  const auto& c = *core_->link_counters;
  return {c.dropped_samples.load(std::memory_order_relaxed), c.dropped_bytes.load(std::memory_order_relaxed)};
}
Result<Unit> Session::close() const { return core_->close(); }

Result<Unit> Session::put(std::string_view key_expr, Bytes payload, PutOptions options) const {
  // Checked before the key is parsed, so a closed session reports that even when the key is bad as
  // well.
  if (core_->closed()) return SessionCore::closed_error();
  auto key = KIVO_TRY(KeyExpr::make(key_expr));
  if (auto e = SessionCore::route_error(core_->router->route_put(
          core_->id, Sample{std::move(key), std::move(payload), SampleKind::Put}, options.express))) {
    return *e;
  }
  return Unit{};
}

Result<Publisher> Session::declare_publisher(std::string_view key_expr, PublisherOptions options) const {
  if (core_->closed()) return SessionCore::closed_error();
  auto key = KIVO_TRY(KeyExpr::make(key_expr));
  EntityId id = detail::next_entity_id();
  // A refusal leaves nothing registered, so no Declaration is made for this id.
  if (!core_->router->add_publisher(core_->id, id, key)) return SessionCore::closed_error();
  // The id is passed twice: the Declaration uses it to withdraw the entity, the Publisher to look
  // itself up in put() and matching_status().
  return Access::make_publisher(Declaration(core_->router, id), core_, std::move(key), options.express, id);
}

namespace {

// Declares a subscriber-like entity through `add`, closing the sink when refused.
template <class Add>
Result<Subscriber> declare_with(const std::shared_ptr<SessionCore>& core, std::string_view key_expr,
                                std::shared_ptr<detail::SampleSink> sink, Receiver<Sample> rx, Add add) {
  // On this return and on a bad key the sink is dropped without close(): it was never registered,
  // so nothing was delivered through it.
  if (core->closed()) return SessionCore::closed_error();
  auto key = KIVO_TRY(KeyExpr::make(key_expr));
  EntityId id = detail::next_entity_id();
  // `add` is the router call, which differs between plain and liveliness subscribers. The lambdas
  // take the sink pointer by value and move their copy, so `sink` is still valid for the close()
  // below.
  if (!add(id, key, sink)) {
    sink->close();
    return SessionCore::closed_error();
  }
  return Access::make_subscriber(Declaration(core->router, id), std::move(key), std::move(rx));
}

}  // namespace

Result<Subscriber> Session::declare_subscriber(std::string_view key_expr, SampleCallback callback) const {
  auto sink = std::make_shared<CallbackSampleSink>(core_->callbacks, std::move(callback));
  // The Receiver is empty because samples go to the callback. The lambda may capture by reference,
  // since declare_with() calls it before returning and does not keep it.
  return declare_with(core_, key_expr, sink, Receiver<Sample>(), [&](EntityId id, const KeyExpr& k, auto s) {
    return core_->router->add_subscriber(core_->id, id, k, std::move(s));
  });
}

Result<Subscriber> Session::declare_subscriber(std::string_view key_expr) const {
  // Made first because it is needed at both ends: the sink fills it and the Receiver drains it.
  auto fifo = std::make_shared<detail::Fifo<Sample>>();
  auto sink = std::make_shared<FifoSampleSink>(fifo);
  return declare_with(core_, key_expr, sink, Receiver<Sample>(fifo), [&](EntityId id, const KeyExpr& k, auto s) {
    return core_->router->add_subscriber(core_->id, id, k, std::move(s));
  });
}

Result<Queryable> Session::declare_queryable(std::string_view key_expr, QueryCallback callback) const {
  if (core_->closed()) return SessionCore::closed_error();
  auto key = KIVO_TRY(KeyExpr::make(key_expr));
  auto sink = std::make_shared<CallbackQuerySink>(core_->callbacks, std::move(callback));
  EntityId id = detail::next_entity_id();
  // Follows the steps of declare_with(), which is tied to sample sinks and Subscriber. The sink is
  // closed by hand on refusal, as no Declaration exists to do it.
  if (!core_->router->add_queryable(core_->id, id, key, sink)) {
    sink->close();
    return SessionCore::closed_error();
  }
  return Access::make_queryable(Declaration(core_->router, id), std::move(key));
}

Result<Unit> Session::get(std::string_view selector, ReplyCallback on_reply, DoneCallback on_done,
                          GetOptions options) const {
  auto sink = std::make_shared<CallbackReplySink>(core_->callbacks, std::move(on_reply), std::move(on_done));
  // Does not wait for replies. The callbacks run on the worker's thread, so they can start before
  // this call has returned.
  return core_->start_get(selector, sink, std::move(options));
}

Result<Receiver<Reply>> Session::get(std::string_view selector, GetOptions options) const {
  auto fifo = std::make_shared<detail::Fifo<Reply>>();
  // KIVO_TRY is here for the error path; the value is an empty Unit. Replies that arrive before
  // the Receiver is built wait in the FIFO.
  KIVO_TRY(core_->start_get(selector, std::make_shared<FifoReplySink>(fifo), std::move(options)));
  return Receiver<Reply>(fifo);
}

// ---- Liveliness -------------------------------------------------------------

Result<LivelinessToken> Liveliness::declare_token(std::string_view key_expr) const {
  if (core_->closed()) return SessionCore::closed_error();
  auto key = KIVO_TRY(KeyExpr::make(key_expr));
  EntityId id = detail::next_entity_id();
  // A token has no sink, as nothing is delivered to it: being registered is its whole effect, and
  // it lasts until the Declaration withdraws it.
  if (!core_->router->add_token(core_->id, id, key)) return SessionCore::closed_error();
  return Access::make_token(Declaration(core_->router, id), std::move(key));
}

Result<Subscriber> Liveliness::declare_subscriber(std::string_view key_expr, SampleCallback callback,
                                                  LivelinessSubscriberOptions options) const {
  auto sink = std::make_shared<CallbackSampleSink>(core_->callbacks, std::move(callback));
  return declare_with(core_, key_expr, sink, Receiver<Sample>(), [&](EntityId id, const KeyExpr& k, auto s) {
    // `options` is captured by reference and read during this call; the history choice goes to the
    // router, not to the sink.
    return core_->router->add_liveliness_subscriber(core_->id, id, k, std::move(s), options.history);
  });
}

Result<Subscriber> Liveliness::declare_subscriber(std::string_view key_expr,
                                                  LivelinessSubscriberOptions options) const {
  auto fifo = std::make_shared<detail::Fifo<Sample>>();
  auto sink = std::make_shared<FifoSampleSink>(fifo);
  return declare_with(core_, key_expr, sink, Receiver<Sample>(fifo), [&](EntityId id, const KeyExpr& k, auto s) {
    return core_->router->add_liveliness_subscriber(core_->id, id, k, std::move(s), options.history);
  });
}

Result<Unit> Liveliness::get(std::string_view key_expr, ReplyCallback on_reply, DoneCallback on_done,
                             LivelinessGetOptions options) const {
  auto sink = std::make_shared<CallbackReplySink>(core_->callbacks, std::move(on_reply), std::move(on_done));
  // Takes a plain key expression: there is no split at '?', and no parameters or payload as in
  // Session::get().
  return core_->start_liveliness_get(key_expr, sink, options);
}

Result<Receiver<Reply>> Liveliness::get(std::string_view key_expr, LivelinessGetOptions options) const {
  auto fifo = std::make_shared<detail::Fifo<Reply>>();
  KIVO_TRY(core_->start_liveliness_get(key_expr, std::make_shared<FifoReplySink>(fifo), options));
  return Receiver<Reply>(fifo);
}

}  // namespace kivo::zenoh
