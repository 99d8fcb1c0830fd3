// A session's core: opening it (its identity, its workers, its place in the
// router and its transport), closing it, and starting its queries.
#include "session_core.hpp"

#include <atomic>
#include <mutex>
#include <random>

#include "open_sessions.hpp"

namespace kivo::zenoh::detail {

namespace {

ZenohId random_zid() {
  // One generator serves every session of the process, and std::mt19937_64 may not be used from
  // two threads at once, hence the lock.
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(m);
  ZenohId z;
  // Each 64-bit draw fills eight bytes, lowest byte first, so a 16-byte id takes two draws. The
  // size must be a multiple of 8, or the inner loop would write past the end.
  for (std::size_t i = 0; i < z.bytes.size(); i += 8) {
    auto v = gen();
    for (std::size_t k = 0; k < 8; ++k) z.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  z.bytes[0] |= 1;  // never all zero
  return z;
}

}  // namespace

SessionCore::SessionCore(SessionId id, ZenohId zid, std::chrono::milliseconds query_timeout)
    : id(id),
      zid(zid),
      query_timeout(query_timeout),
      router(Router::process_router()),
      callbacks(std::make_shared<Worker>("kivo-zn-cb")),
      timers(std::make_shared<Worker>("kivo-zn-timer")) {}

Result<std::shared_ptr<SessionCore>> SessionCore::open(Config config) {
  const auto& unicast = config.tree()["transport"]["unicast"];
  // Refused before the core exists, so there are no worker threads or registration to undo.
  if (unicast["lowlatency"].get<bool>() && unicast["qos"]["enabled"].get<bool>()) {
    return make_error(
        "cannot open a session with transport/unicast/lowlatency while transport/unicast/qos/enabled is true");
  }
  static std::atomic<SessionId> next_session{1};
  auto timeout = std::chrono::milliseconds(config.tree()["queries_default_timeout"].get<std::uint64_t>());
  // Plain `new`, because the constructor is private and std::make_shared could not reach it.
  std::shared_ptr<SessionCore> core(new SessionCore(next_session.fetch_add(1), random_zid(), timeout));
  core->router->register_session(core->id);
  auto transport = Transport::open(config, core->router, core->zid, core->link_counters);
  // close() copes with a core whose transport_ is still null: it skips that step but removes the
  // registration and stops both workers.
  if (!transport.ok()) {
    (void)core->close();
    return Err{std::move(transport).error()};
  }
  // May be null even on success, when the configuration asks for no listening, connecting or
  // scouting; close() tests for that.
  core->transport_ = std::move(transport).value();
  close_at_exit(core, [](SessionCore& open) { (void)open.close(); });
  return core;
}

SessionCore::~SessionCore() { (void)close(); }

// Closing already counts as closed, so new work is refused from the moment close() starts.
bool SessionCore::closed() const {
  std::lock_guard lk(m_);
  return state_ != State::Open;
}

Result<Unit> SessionCore::close() {
  {
    std::unique_lock lk(m_);
    if (state_ == State::Closed) return Unit{};
    if (state_ == State::Closing) {
      // Another thread is closing. From one of this session's own threads waiting
      // would never end; elsewhere, return only once the session is closed.
      if (!callbacks->in_worker_thread() && !timers->in_worker_thread()) {
        cv_.wait(lk, [&] { return state_ == State::Closed; });
      }
      return Unit{};
    }
    // Claims the teardown for this thread. The lock is then released, so code called during the
    // teardown can still use closed().
    state_ = State::Closing;
  }
  auto withdrawn = router->remove_session(id);
  for (auto& s : withdrawn.sinks) s->close();
  for (auto& r : withdrawn.responders) r->finish();
  for (auto& g : withdrawn.gets) g->abandon();
  if (transport_) transport_->close();  // after the withdrawals above have been queued on its links
  // Timers stop first, because a get that times out may still post its end to the callback worker.
  timers->stop();
  callbacks->stop();
  {
    std::lock_guard lk(m_);
    // Set under the lock, before the notify: a waiter between its check and its sleep would
    // otherwise miss the wake-up.
    state_ = State::Closed;
  }
  cv_.notify_all();
  return Unit{};
}

void SessionCore::arm_timeout(const std::shared_ptr<GetState>& get, std::chrono::milliseconds limit) {
  // The timer holds the get weakly, so a finished get can be freed before its limit, and the late
  // task then finds nothing to do.
  timers->post_at(Worker::Clock::now() + limit, [weak = std::weak_ptr<GetState>(get)] {
    if (auto g = weak.lock()) g->on_timeout();
  });
}

Result<Unit> SessionCore::start_get(std::string_view selector, std::shared_ptr<ReplySink> sink, GetOptions options) {
  if (closed()) return closed_error();
  auto q = selector.find('?');
  // Splits at the first '?': "a/b?x=1?y" gives key "a/b" and parameters "x=1?y". Without one, q is
  // npos, so the whole selector is the key and the parameters stay empty.
  auto key = KIVO_TRY(KeyExpr::make(selector.substr(0, q)));
  std::string parameters(q == std::string_view::npos ? std::string_view{} : selector.substr(q + 1));
  auto get = std::make_shared<GetState>(next_entity_id(), std::move(sink), router);
  const auto limit = options.timeout.value_or(query_timeout);
  if (auto e = route_error(router->route_query(id, get, key, parameters, options.payload, limit))) return *e;
  // Armed after routing, so a refused get leaves no timer behind.
  arm_timeout(get, limit);
  return Unit{};
}

Result<Unit> SessionCore::start_liveliness_get(std::string_view key_expr, std::shared_ptr<ReplySink> sink,
                                               LivelinessGetOptions options) {
  if (closed()) return closed_error();
  auto key = KIVO_TRY(KeyExpr::make(key_expr));
  auto get = std::make_shared<GetState>(next_entity_id(), std::make_shared<DistinctKeysSink>(std::move(sink)), router);
  if (!router->route_liveliness_query(id, get, key)) return closed_error();
  // Local tokens answer at once; the limit bounds the answers of other processes.
  arm_timeout(get, options.timeout.value_or(query_timeout));
  return Unit{};
}

}  // namespace kivo::zenoh::detail
