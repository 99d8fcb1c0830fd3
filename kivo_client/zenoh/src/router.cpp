/*
 * Routes puts, queries and liveliness between the sessions of a process, and follows each get
 * until its reply stream ends. A session must be registered before it can declare or route; what
 * it declared leaves through remove or remove_session, which return the sinks for the caller to
 * close once the table lock is free. A query becomes one Responder per matching queryable, and
 * their replies meet in the shared GetState, which ends on the last final answer, on timeout or
 * when abandoned. Where locks nest, the router's m_ comes first, then a GetState's mutex or
 * track_m_.
 */
#include "router.hpp"

#include <atomic>

#include "access.hpp"

namespace kivo::zenoh::detail {

// Starts at 1. Relaxed order is enough because only uniqueness matters, but that must hold across
// all kinds of entity: remove_locked searches table after table for an id.
EntityId next_entity_id() {
  static std::atomic<EntityId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// ---- GetState ---------------------------------------------------------------

void GetState::expect(std::size_t responders) {
  // Must run before a responder can finish, because on_final ignores calls while open_ is 0. With
  // zero responders the get ends right here.
  std::unique_lock lk(m_);
  open_ = responders;
  if (open_ == 0 && !finished_) finish(lk, false);
}

// After the end sink_ has been moved away, so finished_ guards a null pointer as well as late
// replies. Holding the mutex during delivery keeps a reply from following done().
void GetState::on_reply(const Reply& reply) {
  std::lock_guard lk(m_);
  if (!finished_) sink_->reply(reply);
}

// With two responders open_ goes 2, 1, 0 and the second call ends the get. The check for 0 keeps
// the unsigned count from wrapping.
void GetState::on_final() {
  std::unique_lock lk(m_);
  if (finished_ || open_ == 0) return;
  if (--open_ == 0) finish(lk, false);
}

void GetState::on_timeout() {
  std::unique_lock lk(m_);
  if (!finished_) finish(lk, true);
}

// Called with lk held and finished_ still false; returns with lk released. The error reply, if
// there is one, precedes done().
void GetState::finish(std::unique_lock<std::mutex>& lk, bool timed_out) {
  finished_ = true;
  if (timed_out) sink_->reply(Reply(ReplyError{Bytes::from_string("Timeout")}));
  sink_->done();
  auto sink = std::move(sink_);
  lk.unlock();
  sink.reset();  // releases the callbacks outside the lock
  // Runs after the unlock, so track_m_ is not taken while this get's mutex is held.
  if (auto r = router_.lock()) r->forget_get(id_);
}

// The sink is closed outside the mutex because close may wait for a running callback. The entry in
// gets_ is not touched here; remove_session erases it when it hands the get out.
void GetState::abandon() {
  std::shared_ptr<ReplySink> sink;
  {
    std::lock_guard lk(m_);
    if (finished_) return;
    finished_ = true;
    sink = std::move(sink_);
  }
  sink->close();
}

// ---- Responder --------------------------------------------------------------

Result<Unit> Responder::reply(Reply reply) {
  // Held while forwarding, so finish cannot slip in between: an accepted reply reaches the get
  // before this responder's final answer. Success does not mean delivery, since a get that has
  // timed out drops the reply.
  std::lock_guard lk(m_);
  if (finished_) return make_error("the query is already finished");
  get_->on_reply(reply);
  return Unit{};
}

void Responder::finish() {
  {
    std::lock_guard lk(m_);
    if (finished_) return;
    finished_ = true;
  }
  // Called without the lock, as it may end the get and release its callbacks.
  get_->on_final();
  if (auto r = router_.lock()) r->forget_responder(id);
}

// ---- Router -----------------------------------------------------------------

std::shared_ptr<Router> Router::process_router() {
  static std::mutex m;
  static std::weak_ptr<Router> current;
  std::lock_guard lk(m);
  auto r = current.lock();
  if (!r) {
    r = std::make_shared<Router>();
    current = r;
  }
  return r;
}

void Router::register_session(SessionId session) {
  std::lock_guard lk(m_);
  sessions_.insert(session);
}

// The caller holds m_.
bool Router::has_subscriber(const KeyExpr& key) const {
  for (const auto& [id, e] : subscribers_) {
    if (e.key.intersects(key)) return true;
  }
  return false;
}

// Checks against all subscribers, not just the changed one: when one of two matching subscribers
// leaves, the status stays true and no listener is told.
void Router::refresh_matching(const KeyExpr& key) {
  for (auto& [pid, p] : publishers_) {
    if (!p.key.intersects(key)) continue;
    bool now = has_subscriber(p.key);
    if (now == p.matching) continue;
    p.matching = now;
    for (const auto& [lid, l] : listeners_) {
      if (l.publisher == pid) l.sink->deliver(MatchingStatus{now});
    }
  }
}

void Router::liveliness_changed(const KeyExpr& key, SampleKind kind) {
  Sample sample{key, Bytes{}, kind};
  for (const auto& [id, e] : liveliness_subscribers_) {
    if (e.key.intersects(key)) e.sink->deliver(sample);
  }
}

bool Router::add_subscriber(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<SampleSink> sink) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  subscribers_.emplace(id, Entry<SampleSink>{s, key, std::move(sink)});
  // Must follow the insertion, because has_subscriber reads the table.
  refresh_matching(key);
  return true;
}

bool Router::add_queryable(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<QuerySink> sink) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  queryables_.emplace(id, Entry<QuerySink>{s, key, std::move(sink)});
  return true;
}

bool Router::add_publisher(SessionId s, EntityId id, const KeyExpr& key) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  // Starting from the present status means that refresh_matching later reports only real changes.
  publishers_.emplace(id, PublisherEntry{s, key, has_subscriber(key)});
  return true;
}

bool Router::add_matching_listener(SessionId s, EntityId id, EntityId publisher, std::shared_ptr<MatchingSink> sink) {
  std::lock_guard lk(m_);
  auto p = publishers_.find(publisher);
  if (!sessions_.contains(s) || p == publishers_.end()) return false;
  // Delivery and registration share one lock hold, so no change falls between them. Silence at
  // this point means not matching.
  if (p->second.matching) sink->deliver(MatchingStatus{true});
  listeners_.emplace(id, ListenerEntry{s, publisher, std::move(sink)});
  return true;
}

// Tokens are counted per key: a first token on a key announces Put and a second one nothing.
// Removing one of the two is silent too, and removing the last announces Delete.
bool Router::add_token(SessionId s, EntityId id, const KeyExpr& key) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  tokens_.emplace(id, TokenEntry{s, key});
  auto it = token_keys_.try_emplace(key.as_str(), TokenKey{key, 0}).first;
  if (++it->second.count == 1) liveliness_changed(key, SampleKind::Put);
  return true;
}

bool Router::add_liveliness_subscriber(SessionId s, EntityId id, const KeyExpr& key,
                                       std::shared_ptr<SampleSink> sink, bool history) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  // Gives one Put per live key, however many tokens share it. As the lock is held until
  // registration, a token declared concurrently shows up either here or as a later change, not
  // both.
  if (history) {
    for (const auto& [k, t] : token_keys_) {
      if (t.key.intersects(key)) sink->deliver(Sample{t.key, Bytes{}, SampleKind::Put});
    }
  }
  liveliness_subscribers_.emplace(id, Entry<SampleSink>{s, key, std::move(sink)});
  return true;
}

std::optional<bool> Router::publisher_matching(EntityId publisher) {
  std::lock_guard lk(m_);
  auto p = publishers_.find(publisher);
  if (p == publishers_.end()) return std::nullopt;
  return p->second.matching;
}

// True means the session is open, even if nobody received the sample. The sender's own subscribers
// are served too, and each intersecting subscriber gets its own delivery.
bool Router::route_put(SessionId s, const Sample& sample, bool /*express*/) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  for (const auto& [id, e] : subscribers_) {
    if (e.key.intersects(sample.key_expr)) e.sink->deliver(sample);
  }
  return true;
}

bool Router::route_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key,
                         const std::string& parameters, const std::optional<Bytes>& payload) {
  std::vector<std::pair<std::shared_ptr<QuerySink>, std::shared_ptr<Responder>>> targets;
  {
    std::lock_guard lk(m_);
    if (!sessions_.contains(s)) return false;
    std::vector<std::pair<SessionId, std::shared_ptr<QuerySink>>> found;
    for (const auto& [id, e] : queryables_) {
      if (e.key.intersects(key)) found.emplace_back(e.owner, e.sink);
    }
    if (!found.empty()) {
      get->expect(found.size());  // never ends the get here: the lock must not see it end
      std::lock_guard tk(track_m_);
      // Recorded while m_ is still held. remove_session unregisters the session under m_ before it
      // reads these maps, so it either finds this get or the query was refused above.
      gets_[get->id()] = {s, get};
      for (auto& [owner, sink] : found) {
        auto r = std::make_shared<Responder>(next_entity_id(), get, key, parameters, payload, weak_from_this());
        responders_[r->id] = {owner, r};
        targets.emplace_back(std::move(sink), std::move(r));
      }
    }
  }
  // Outside the table lock: ending a get releases its callbacks, and a query that
  // cannot be delivered is finished at once by its handle.
  if (targets.empty()) get->expect(0);
  // The shared pointers in targets keep a sink alive even if its queryable is withdrawn meanwhile.
  for (auto& [sink, responder] : targets) sink->deliver(Access::make_query(std::move(responder)));
  return true;
}

// Answers from the token table itself, one reply per intersecting key, without any Responder.
// expect(0) then ends the get once the table lock is released.
bool Router::route_liveliness_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key) {
  {
    std::lock_guard lk(m_);
    if (!sessions_.contains(s)) return false;
    for (const auto& [k, t] : token_keys_) {
      if (t.key.intersects(key)) get->on_reply(Reply(Sample{t.key, Bytes{}, SampleKind::Put}));
    }
  }
  get->expect(0);
  return true;
}

// The caller holds m_ and closes the returned sinks after releasing it. An unknown or already
// removed id gives an empty list, so repeating a removal is harmless.
std::vector<std::shared_ptr<Sink>> Router::remove_locked(EntityId id) {
  std::vector<std::shared_ptr<Sink>> sinks;
  if (auto it = subscribers_.find(id); it != subscribers_.end()) {
    // Copied because the entry is erased before the refresh, which must no longer count this
    // subscriber.
    auto key = it->second.key;
    sinks.push_back(std::move(it->second.sink));
    subscribers_.erase(it);
    refresh_matching(key);
  } else if (auto it = queryables_.find(id); it != queryables_.end()) {
    sinks.push_back(std::move(it->second.sink));
    queryables_.erase(it);
  } else if (auto it = publishers_.find(id); it != publishers_.end()) {
    publishers_.erase(it);
    // Takes the publisher's listeners along, so none is left pointing at a missing publisher.
    for (auto l = listeners_.begin(); l != listeners_.end();) {
      if (l->second.publisher == id) {
        sinks.push_back(std::move(l->second.sink));
        l = listeners_.erase(l);
      } else {
        ++l;
      }
    }
  } else if (auto it = listeners_.find(id); it != listeners_.end()) {
    sinks.push_back(std::move(it->second.sink));
    listeners_.erase(it);
  } else if (auto it = tokens_.find(id); it != tokens_.end()) {
    auto key = it->second.key;
    tokens_.erase(it);
    auto count = token_keys_.find(key.as_str());
    // The entry exists because add_token counts each token it stores.
    if (--count->second.count == 0) {
      token_keys_.erase(count);
      liveliness_changed(key, SampleKind::Delete);
    }
  } else if (auto it = liveliness_subscribers_.find(id); it != liveliness_subscribers_.end()) {
    sinks.push_back(std::move(it->second.sink));
    liveliness_subscribers_.erase(it);
  }
  return sinks;
}

std::vector<std::shared_ptr<Sink>> Router::remove(EntityId id) {
  std::lock_guard lk(m_);
  return remove_locked(id);
}

Router::Withdrawn Router::remove_session(SessionId s) {
  Withdrawn out;
  {
    std::lock_guard lk(m_);
    sessions_.erase(s);
    // Ids are gathered first because remove_locked erases from the very tables being walked.
    std::vector<EntityId> ids;
    auto collect = [&](const auto& table) {
      for (const auto& [id, e] : table) {
        if (e.owner == s) ids.push_back(id);
      }
    };
    collect(subscribers_);
    collect(queryables_);
    collect(listeners_);
    collect(publishers_);
    collect(tokens_);
    collect(liveliness_subscribers_);
    for (auto id : ids) {
      auto sinks = remove_locked(id);
      out.sinks.insert(out.sinks.end(), sinks.begin(), sinks.end());
    }
  }
  std::lock_guard tk(track_m_);
  for (auto it = gets_.begin(); it != gets_.end();) {
    if (it->second.first != s) {
      ++it;
      continue;
    }
    // The maps do not keep gets or responders alive; one that is already gone is skipped and just
    // its entry erased.
    if (auto g = it->second.second.lock()) out.gets.push_back(std::move(g));
    it = gets_.erase(it);
  }
  for (auto it = responders_.begin(); it != responders_.end();) {
    if (it->second.first != s) {
      ++it;
      continue;
    }
    if (auto r = it->second.second.lock()) out.responders.push_back(std::move(r));
    it = responders_.erase(it);
  }
  return out;
}

// Erasing an absent id does nothing, which covers gets that matched no queryable and were not
// tracked.
void Router::forget_get(EntityId id) {
  std::lock_guard tk(track_m_);
  gets_.erase(id);
}

void Router::forget_responder(EntityId id) {
  std::lock_guard tk(track_m_);
  responders_.erase(id);
}

}  // namespace kivo::zenoh::detail
