/*
 * Matches what the sessions of this process declare and send with each other and with the links to
 * other processes. Declarations live in tables under m_: a put is delivered and sent while that
 * lock is held, whereas a query collects its targets under it and reaches the local queryables
 * after it is released. Queries in flight are tracked separately under track_m_, which is taken
 * after m_ where both are needed. A GetState counts the responders it still waits for, local ones
 * through Responder and remote ones through pending_, and ends when the last has given its final,
 * on a timeout or when abandoned. Of several links to one process a single one is active; the
 * others keep their declarations ready to take over.
 */
#include "router.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "access.hpp"

namespace kivo::zenoh::detail {

// The counter starts at 1 and is shared by the whole process. Relaxed order is enough, because
// callers need distinct numbers and no ordering of other memory.
EntityId next_entity_id() {
  static std::atomic<EntityId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Answers of a query that a link asked: they go back over the link.
class LinkReplySink final : public ReplySink {
 public:
  // qid is the number the asking side chose and is sent back unchanged. The GetState behind this
  // sink has an id of its own, so two links may use the same qid at once.
  LinkReplySink(std::shared_ptr<LinkFace> face, std::uint64_t qid) : face_(std::move(face)), qid_(qid) {}
  void reply(const Reply& reply) override {
    if (closed_) return;
    wire::Message m;
    if (reply.is_ok()) {
      m = wire::Reply{qid_, reply.ok().key_expr.as_str(), reply.ok().payload};
    } else {
      m = wire::ReplyErr{qid_, reply.err().payload};
    }
    // An oversized reply is replaced by an error under the same qid, so the asker learns that an
    // answer is lacking. The query itself goes on until its ReplyFinal.
    if (!wire::fits(m)) m = wire::ReplyErr{qid_, Bytes::from_string("reply too large to send to another process")};
    face_->send(m);
  }
  void done() override {
    if (!closed_) face_->send(wire::ReplyFinal{qid_});
  }
  // After this neither replies nor a ReplyFinal go out; it is the silent end, used for instance
  // when the asking link is gone.
  void close() override { closed_ = true; }

 private:
  std::shared_ptr<LinkFace> face_;
  const std::uint64_t qid_;
  std::atomic<bool> closed_{false};
};

wire::Message declare_message(wire::DeclKind kind, EntityId id, const KeyExpr& key) {
  return wire::Declare{kind, id, key.as_str()};
}

// Declarations received over links and still held, summed over the process. link_declare adds to
// it, link_undeclare and remove_link subtract, and it must stay in step with the tables because
// link_declare enforces a limit on it.
std::atomic<std::size_t> g_link_declarations{0};

// An entity whose key is too long for the wire still works inside this process but is not
// announced. Removal makes the same test, so no Undeclare goes out for an id that the other side
// was never told.
bool fits_wire(const KeyExpr& key) { return key.as_str().size() <= wire::kMaxKey; }

}  // namespace

std::size_t link_declarations() noexcept { return g_link_declarations.load(std::memory_order_relaxed); }

// ---- DistinctKeysSink ---------------------------------------------------------

void DistinctKeysSink::reply(const Reply& reply) {
  // Passes on the first good reply for a key and drops later ones; errors always pass. Replies for
  // a/b, a/b and a/c thus arrive as a/b and a/c.
  if (reply.is_ok() && !seen_.insert(reply.ok().key_expr.as_str()).second) return;
  inner_->reply(reply);
}

// ---- GetState ---------------------------------------------------------------

void GetState::expect(std::size_t responders) {
  // Must come before a responder can give its final, since on_final ignores finals while open_ is
  // 0. After expect(3) the third final ends the get.
  std::unique_lock lk(m_);
  open_ = responders;
  // With nobody to wait for, the get ends right here, which releases callbacks and enters the
  // router. The router therefore calls expect(0) without holding its locks.
  if (open_ == 0 && !finished_) finish(lk, false);
}

void GetState::on_reply(const Reply& reply) {
  std::lock_guard lk(m_);
  // The sink is called under m_, so replies reach it one at a time and none follows the end. The
  // check also matters because finish() and abandon() move sink_ away.
  if (!finished_) sink_->reply(reply);
}

void GetState::on_final() {
  std::unique_lock lk(m_);
  // A surplus final, or one after a timeout, must not take the count below zero or end the get
  // twice.
  if (finished_ || open_ == 0) return;
  if (--open_ == 0) finish(lk, false);
}

void GetState::on_timeout() {
  std::unique_lock lk(m_);
  if (!finished_) finish(lk, true);
}

// Called with lk held and finished_ still false; returns with lk released. A normal end gives
// done(), a reported timeout gives an error reply and then done(), and an unreported one just
// closes the sink.
void GetState::finish(std::unique_lock<std::mutex>& lk, bool timed_out) {
  finished_ = true;
  if (!timed_out) {
    sink_->done();
  } else if (report_timeout_) {
    sink_->reply(Reply(ReplyError{Bytes::from_string("Timeout")}));
    sink_->done();
  } else {
    sink_->close();
  }
  auto sink = std::move(sink_);
  lk.unlock();
  sink.reset();  // releases the callbacks outside the lock
  // lk has to be released by now: forget_get takes track_m_, while link_query takes a get's lock
  // with track_m_ held, so keeping lk would lock the two in opposite orders. The router may
  // already be gone, hence the weak pointer.
  if (auto r = router_.lock()) r->forget_get(id_);
}

// Ends the get without done() and without telling the router, whose remove_link has already
// dropped its entry. Responders that still hold the get may go on replying; finished_ makes those
// replies vanish.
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
  // The lock is kept across on_reply, so a concurrent finish() waits and its final cannot overtake
  // this reply.
  std::lock_guard lk(m_);
  if (finished_) return make_error("the query is already finished");
  get_->on_reply(reply);
  return Unit{};
}

void Responder::finish() {
  {
    std::lock_guard lk(m_);
    // Repeated calls do nothing, so one responder takes exactly one off the count set by expect().
    if (finished_) return;
    finished_ = true;
  }
  // Called outside the lock, as this may be the last final, which releases the callbacks of the
  // get and enters the router.
  get_->on_final();
  if (auto r = router_.lock()) r->forget_responder(id);
}

// ---- Router: local sessions ---------------------------------------------------

std::shared_ptr<Router> Router::process_router() {
  static std::mutex m;
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto& current = *new std::weak_ptr<Router>();
  std::lock_guard lk(m);
  // Only a weak pointer is kept: the router lives as long as somebody outside holds it, and the
  // next call after that makes a new, empty one.
  auto r = current.lock();
  if (!r) {
    r = std::make_shared<Router>();
    current = r;
  }
  return r;
}

void Router::register_session(SessionId session) {
  std::lock_guard lk(m_);
  // The add and route calls made for a session refuse one that is not in this set. remove_session
  // takes it out first, so a late call cannot leave an entry behind.
  sessions_.insert(session);
}

// The caller holds m_. Subscribers of inactive links do not count until their link takes over.
bool Router::has_subscriber(const KeyExpr& key) const {
  for (const auto& [id, e] : subscribers_) {
    if (e.key.intersects(key)) return true;
  }
  for (const auto& [lid, l] : links_) {
    if (!l.active) continue;
    for (const auto& [id, k] : l.subscribers) {
      if (k.intersects(key)) return true;
    }
  }
  return false;
}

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

// Counts the tokens per key, both local ones and those of active links. Two tokens on a/b give one
// Put at the first; the Delete follows when the count falls from 1 to 0.
void Router::token_up(const KeyExpr& key) {
  auto it = token_keys_.try_emplace(key.as_str(), TokenKey{key, 0}).first;
  if (++it->second.count == 1) liveliness_changed(key, SampleKind::Put);
}

void Router::token_down(const KeyExpr& key) {
  auto it = token_keys_.find(key.as_str());
  if (it == token_keys_.end()) return;
  if (--it->second.count == 0) {
    // Erased before the subscribers are told, so key must not refer into this entry; the callers
    // pass a key kept elsewhere.
    token_keys_.erase(it);
    liveliness_changed(key, SampleKind::Delete);
  }
}

void Router::broadcast(const wire::Message& message) {
  // Inactive links get declarations too, so the other side has a complete table if one of them
  // takes over.
  for (const auto& [id, l] : links_) l.face->send(message);
}

// Covers tokens of sessions in this process, not those learned over links, so each process answers
// for its own. The set folds several tokens on one key into one answer.
std::set<std::string> Router::local_token_keys(const KeyExpr& key) const {
  std::set<std::string> keys;
  for (const auto& [id, t] : tokens_) {
    if (t.key.intersects(key)) keys.insert(t.key.as_str());
  }
  return keys;
}

bool Router::add_subscriber(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<SampleSink> sink) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  subscribers_.emplace(id, Entry<SampleSink>{s, key, std::move(sink)});
  // Runs after the insertion, because has_subscriber() reads the table to find the new state.
  refresh_matching(key);
  if (fits_wire(key)) broadcast(declare_message(wire::DeclKind::Subscriber, id, key));
  return true;
}

bool Router::add_queryable(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<QuerySink> sink) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  queryables_.emplace(id, Entry<QuerySink>{s, key, std::move(sink)});
  if (fits_wire(key)) broadcast(declare_message(wire::DeclKind::Queryable, id, key));
  return true;
}

bool Router::add_publisher(SessionId s, EntityId id, const KeyExpr& key) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  publishers_.emplace(id, PublisherEntry{s, key, has_subscriber(key)});
  return true;
}

bool Router::add_matching_listener(SessionId s, EntityId id, EntityId publisher, std::shared_ptr<MatchingSink> sink) {
  std::lock_guard lk(m_);
  auto p = publishers_.find(publisher);
  if (!sessions_.contains(s) || p == publishers_.end()) return false;
  // A new listener is told at once only if the publisher already matches; without a first event it
  // may assume no match. Holding m_ from here to the insertion means no change slips in between.
  if (p->second.matching) sink->deliver(MatchingStatus{true});
  listeners_.emplace(id, ListenerEntry{s, publisher, std::move(sink)});
  return true;
}

bool Router::add_token(SessionId s, EntityId id, const KeyExpr& key) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  tokens_.emplace(id, TokenEntry{s, key});
  token_up(key);
  if (fits_wire(key)) broadcast(declare_message(wire::DeclKind::Token, id, key));
  return true;
}

bool Router::add_liveliness_subscriber(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<SampleSink> sink,
                                       bool history) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return false;
  // The present tokens are replayed under the same lock that adds the subscriber, so a token
  // change falls either into the replay or after it, not into a gap. token_keys_ has one entry per
  // key, so a key shared by several tokens comes once.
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

Router::Routed Router::route_put(SessionId s, const Sample& sample, bool /*express*/) {
  std::lock_guard lk(m_);
  if (!sessions_.contains(s)) return Routed::Closed;
  std::vector<LinkFace*> targets;
  for (const auto& [lid, l] : links_) {
    if (!l.active) continue;
    for (const auto& [id, k] : l.subscribers) {
      if (k.intersects(sample.key_expr)) {
        // One copy per link is enough however many of its subscribers match, as the receiving
        // router hands it to each of them.
        targets.push_back(l.face.get());
        break;
      }
    }
  }
  std::optional<wire::Message> message;
  if (!targets.empty()) {
    message = wire::Put{sample.key_expr.as_str(), sample.payload};
    // Checked before the local delivery, so TooLarge means that nobody got the sample. Without a
    // matching link the wire limit does not apply.
    if (!wire::fits(*message)) return Routed::TooLarge;
  }
  deliver_locked(sample);
  // The raw face pointers stay valid because m_ is still held and remove_link needs it to drop a
  // link.
  for (auto* face : targets) face->send(*message);
  return Routed::Ok;
}

Router::Routed Router::route_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key,
                                   const std::string& parameters, const std::optional<Bytes>& payload,
                                   std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::shared_ptr<QuerySink>, std::shared_ptr<Responder>>> targets;
  std::size_t reached = 0;
  {
    std::lock_guard lk(m_);
    if (!sessions_.contains(s)) return Routed::Closed;
    std::vector<std::pair<SessionId, std::shared_ptr<QuerySink>>> found;
    for (const auto& [id, e] : queryables_) {
      if (e.key.intersects(key)) found.emplace_back(e.owner, e.sink);
    }
    std::vector<std::pair<LinkId, LinkFace*>> remote;
    for (const auto& [lid, l] : links_) {
      if (!l.active) continue;
      for (const auto& [id, k] : l.queryables) {
        if (k.intersects(key)) {
          remote.emplace_back(lid, l.face.get());
          break;
        }
      }
    }
    std::optional<wire::Message> message;
    if (!remote.empty()) {
      // The wire carries the timeout as 32-bit milliseconds and at least 1: a timeout of 0 is sent
      // as 1, one beyond the range as 4294967295.
      auto ms = std::clamp<std::int64_t>(timeout.count(), 1, std::numeric_limits<std::uint32_t>::max());
      message = wire::Query{get->id(), key.as_str(), parameters, payload, static_cast<std::uint32_t>(ms)};
      // Nothing has been tracked or sent yet, so this return leaves nothing to undo.
      if (!wire::fits(*message)) return Routed::TooLarge;
    }
    // A link counts as one responder whatever number of its queryables match, since it sends one
    // final. Two local queryables and one link make 3.
    reached = found.size() + remote.size();
    if (reached > 0) {
      get->expect(reached);  // never ends the get here: the lock must not see it end
      std::lock_guard tk(track_m_);
      gets_[get->id()] = {s, get};
      for (auto& [owner, sink] : found) {
        auto r = std::make_shared<Responder>(next_entity_id(), get, key, parameters, payload, weak_from_this());
        // Kept with the session that owns the queryable, not the asking one, so remove_session
        // finds the queries its session still has to answer.
        responders_[r->id] = {owner, r};
        targets.emplace_back(std::move(sink), std::move(r));
      }
      for (const auto& [lid, face] : remote) pending_.insert_or_assign({get->id(), lid}, Pending{get, key, false, 0});
    }
    // Sent after the pending_ entries exist, because link_reply and link_reply_final ignore a get
    // they do not find there.
    for (const auto& [lid, face] : remote) face->send(*message);
  }
  // Outside the table lock: ending a get releases its callbacks, and a query that
  // cannot be delivered is finished at once by its handle.
  if (reached == 0) get->expect(0);
  for (auto& [sink, responder] : targets) sink->deliver(Access::make_query(std::move(responder)));
  return Routed::Ok;
}

bool Router::route_liveliness_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key) {
  std::size_t remote = 0;
  {
    std::lock_guard lk(m_);
    if (!sessions_.contains(s)) return false;
    // Local tokens are answered before expect(), which works because on_reply looks at finished_
    // and not at the count. A key that another process holds too may come again from its link.
    for (const auto& k : local_token_keys(key))
      get->on_reply(Reply(Sample{token_keys_.at(k).key, Bytes{}, SampleKind::Put}));
    std::vector<std::pair<LinkId, LinkFace*>> targets;
    for (const auto& [lid, l] : links_) {
      if (l.active) targets.emplace_back(lid, l.face.get());
    }
    // Every active link is asked, whether or not it has declared a matching token. If the key is
    // too long for the wire, the local answers are the whole result.
    if (!targets.empty() && fits_wire(key)) {
      remote = targets.size();
      get->expect(remote);
      {
        std::lock_guard tk(track_m_);
        for (const auto& [lid, face] : targets) pending_.insert_or_assign({get->id(), lid}, Pending{get, key, true, 0});
      }
      for (const auto& [lid, face] : targets) face->send(wire::LivelinessQuery{get->id(), key.as_str()});
    }
  }
  if (remote == 0) get->expect(0);
  return true;
}

// The caller holds m_ and gets the sinks back, so that they are destroyed after the lock is
// released. An id found in no table gives an empty list.
std::vector<std::shared_ptr<Sink>> Router::remove_locked(EntityId id) {
  std::vector<std::shared_ptr<Sink>> sinks;
  if (auto it = subscribers_.find(id); it != subscribers_.end()) {
    auto key = it->second.key;
    sinks.push_back(std::move(it->second.sink));
    subscribers_.erase(it);
    refresh_matching(key);
    if (fits_wire(key)) broadcast(wire::Undeclare{wire::DeclKind::Subscriber, id});
  } else if (auto it = queryables_.find(id); it != queryables_.end()) {
    auto key = it->second.key;
    sinks.push_back(std::move(it->second.sink));
    queryables_.erase(it);
    if (fits_wire(key)) broadcast(wire::Undeclare{wire::DeclKind::Queryable, id});
  } else if (auto it = publishers_.find(id); it != publishers_.end()) {
    publishers_.erase(it);
    // Listeners go with their publisher, as they refer to it by id and would otherwise stay
    // without a source of events.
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
    token_down(key);
    if (fits_wire(key)) broadcast(wire::Undeclare{wire::DeclKind::Token, id});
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
    // The ids are gathered first because remove_locked erases from the very tables that collect()
    // walks.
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
  // Gets and responders are handed to the caller instead of being ended here: ending one calls
  // forget_get or forget_responder, which lock track_m_ again.
  std::lock_guard tk(track_m_);
  for (auto it = gets_.begin(); it != gets_.end();) {
    if (it->second.first != s) {
      ++it;
      continue;
    }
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

void Router::forget_get(EntityId id) {
  std::vector<std::shared_ptr<GetState>> released;  // destroyed after the lock
  std::lock_guard tk(track_m_);
  gets_.erase(id);
  if (auto it = link_gets_.find(id); it != link_gets_.end()) {
    // Gives back the slot that link_query took against kMaxLinkQueries; a count of zero is dropped
    // from the map.
    if (auto c = link_get_count_.find(it->second.first); c != link_get_count_.end() && --c->second == 0) {
      link_get_count_.erase(c);
    }
    link_gets_.erase(it);
  }
  // pending_ is ordered by get id and then link id, so the entries of one get lie side by side. If
  // get 7 times out while links 1 and 3 still owe a final, both entries go and their late replies
  // are ignored.
  for (auto it = pending_.lower_bound({id, 0}); it != pending_.end() && it->first.first == id;) {
    released.push_back(std::move(it->second.get));
    it = pending_.erase(it);
  }
}

void Router::forget_responder(EntityId id) {
  std::lock_guard tk(track_m_);
  responders_.erase(id);
}

// ---- Router: links ------------------------------------------------------------

LinkId Router::add_link(std::shared_ptr<LinkFace> face, const ProcessId& remote) {
  std::lock_guard lk(m_);
  const LinkId id = next_link_++;
  bool active = true;
  for (const auto& [lid, l] : links_) {
    // A further link to a process that already has an active one starts on standby, so samples and
    // queries are not sent there twice.
    if (l.process == remote && l.active) active = false;
  }
  auto& link = links_[id];
  link.face = std::move(face);
  link.process = remote;
  link.active = active;
  // The full state is sent with m_ held and the link already in links_, so a declaration made
  // meanwhile waits and then comes through broadcast(), neither lost nor doubled.
  for (const auto& [eid, e] : subscribers_) {
    if (fits_wire(e.key)) link.face->send(declare_message(wire::DeclKind::Subscriber, eid, e.key));
  }
  for (const auto& [eid, e] : queryables_) {
    if (fits_wire(e.key)) link.face->send(declare_message(wire::DeclKind::Queryable, eid, e.key));
  }
  for (const auto& [eid, t] : tokens_) {
    if (fits_wire(t.key)) link.face->send(declare_message(wire::DeclKind::Token, eid, t.key));
  }
  link.face->send(wire::DeclareDone{});
  return id;
}

void Router::remove_link(LinkId id) {
  std::vector<std::shared_ptr<GetState>> finals;
  std::vector<std::shared_ptr<GetState>> abandoned;
  {
    std::lock_guard lk(m_);
    auto it = links_.find(id);
    if (it == links_.end()) return;
    RemoteLink gone = std::move(it->second);
    links_.erase(it);
    g_link_declarations.fetch_sub(gone.declarations(), std::memory_order_relaxed);
    // An inactive link had no part in matching or token counts, so there is nothing to withdraw
    // for it.
    if (gone.active) {
      // The next link to the same process takes over: its declarations count from now on,
      // counted before the old ones are withdrawn so that shared tokens do not flap.
      std::vector<KeyExpr> changed;
      for (auto& [lid, l] : links_) {
        if (l.process != gone.process) continue;
        l.active = true;
        for (const auto& [tid, k] : l.tokens) token_up(k);
        for (const auto& [sid, k] : l.subscribers) changed.push_back(k);
        break;
      }
      // With a token on a/b declared over both links the count goes 1, 2, 1 and liveliness
      // subscribers see nothing. In the opposite order they would get a Delete and a Put.
      for (const auto& [tid, k] : gone.tokens) token_down(k);
      for (const auto& [sid, k] : gone.subscribers) changed.push_back(k);
      // Done when the old link is out and the new one active, so a subscriber known to both causes
      // no change of the matching status.
      for (const auto& k : changed) refresh_matching(k);
    }
    std::lock_guard tk(track_m_);
    for (auto p = pending_.begin(); p != pending_.end();) {
      if (p->first.second == id) {
        // A get of this process that still waits for this link must count it as finished, or it
        // would wait until its timeout.
        finals.push_back(std::move(p->second.get));
        p = pending_.erase(p);
      } else {
        ++p;
      }
    }
    for (auto g = link_gets_.begin(); g != link_gets_.end();) {
      if (g->second.first == id) {
        // These are queries the other side asked: their answers have nowhere to go, so they are
        // abandoned instead of finished.
        if (auto s = g->second.second.lock()) abandoned.push_back(std::move(s));
        g = link_gets_.erase(g);
      } else {
        ++g;
      }
    }
    link_get_count_.erase(id);
  }
  // Both locks are released by now, since a last final enters forget_get, which takes track_m_,
  // and releases callbacks.
  for (auto& g : finals) g->on_final();
  for (auto& g : abandoned) g->abandon();
}

// The returned text says why a declaration was refused; nullopt means it was accepted or the link
// is no longer known.
std::optional<std::string> Router::link_declare(LinkId link, wire::DeclKind kind, std::uint64_t id,
                                                const KeyExpr& key) {
  std::lock_guard lk(m_);
  auto it = links_.find(link);
  if (it == links_.end()) return std::nullopt;
  auto& l = it->second;
  if (l.declarations() >= kMaxLinkDeclarations) {
    return "more than " + std::to_string(kMaxLinkDeclarations) + " declarations";
  }
  if (g_link_declarations.load(std::memory_order_relaxed) >= kMaxProcessLinkDeclarations) {
    return "more than " + std::to_string(kMaxProcessLinkDeclarations) + " declarations on all links";
  }
  auto& table = kind == wire::DeclKind::Subscriber  ? l.subscribers
                : kind == wire::DeclKind::Queryable ? l.queryables
                                                    : l.tokens;
  if (!table.emplace(id, key).second) return "declaration " + std::to_string(id) + " declared twice";
  g_link_declarations.fetch_add(1, std::memory_order_relaxed);
  // A standby link's declarations are stored and count towards the limits, but take effect only
  // when remove_link makes it active. Queryables need no step below, as route_query reads their
  // table directly.
  if (!l.active) return std::nullopt;
  if (kind == wire::DeclKind::Subscriber) refresh_matching(key);
  if (kind == wire::DeclKind::Token) token_up(key);
  return std::nullopt;
}

void Router::link_undeclare(LinkId link, wire::DeclKind kind, std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = links_.find(link);
  if (it == links_.end()) return;
  auto& l = it->second;
  auto& table = kind == wire::DeclKind::Subscriber  ? l.subscribers
                : kind == wire::DeclKind::Queryable ? l.queryables
                                                    : l.tokens;
  auto e = table.find(id);
  if (e == table.end()) return;
  // Taken out before the erase because the key is needed afterwards, when matching must be worked
  // out without this entry.
  KeyExpr key = std::move(e->second);
  table.erase(e);
  g_link_declarations.fetch_sub(1, std::memory_order_relaxed);
  if (!l.active) return;
  if (kind == wire::DeclKind::Subscriber) refresh_matching(key);
  if (kind == wire::DeclKind::Token) token_down(key);
}

void Router::deliver_locked(const Sample& sample) {
  for (const auto& [id, e] : subscribers_) {
    if (e.key.intersects(sample.key_expr)) e.sink->deliver(sample);
  }
}

void Router::link_put(LinkId link, const Sample& sample) {
  std::lock_guard lk(m_);
  // Delivers to local subscribers without passing the sample to other links. The link has to be
  // known but not active, so samples on a standby link still arrive.
  if (links_.contains(link)) deliver_locked(sample);
}

void Router::deliver_put(const Sample& sample) {
  std::lock_guard lk(m_);
  deliver_locked(sample);
}

// Asks the local queryables on behalf of a link and returns the get for the caller to keep track
// of, or null when there is nothing to wait for.
std::shared_ptr<GetState> Router::link_query(LinkId link, std::uint64_t qid, const KeyExpr& key, std::string parameters,
                                             std::optional<Bytes> payload) {
  std::vector<std::pair<std::shared_ptr<QuerySink>, std::shared_ptr<Responder>>> targets;
  std::shared_ptr<GetState> get;
  {
    std::lock_guard lk(m_);
    auto it = links_.find(link);
    if (it == links_.end()) return nullptr;
    const auto& face = it->second.face;
    std::lock_guard tk(track_m_);
    auto& count = link_get_count_[link];
    if (count >= kMaxLinkQueries) {
      // The refusal still ends with a ReplyFinal, so the asking side can count this link as
      // finished instead of waiting for its timeout.
      face->send(wire::ReplyErr{qid, Bytes::from_string("too many queries in flight")});
      face->send(wire::ReplyFinal{qid});
      return nullptr;
    }
    std::vector<std::pair<SessionId, std::shared_ptr<QuerySink>>> found;
    for (const auto& [id, e] : queryables_) {
      if (e.key.intersects(key)) found.emplace_back(e.owner, e.sink);
    }
    if (found.empty()) {
      face->send(wire::ReplyFinal{qid});
      return nullptr;
    }
    get = std::make_shared<GetState>(next_entity_id(), std::make_shared<LinkReplySink>(face, qid), weak_from_this(),
                                     false);
    // The count is above zero here, so the get cannot end while both router locks are held.
    get->expect(found.size());
    ++count;
    link_gets_[get->id()] = {link, get};
    for (auto& [owner, sink] : found) {
      auto r = std::make_shared<Responder>(next_entity_id(), get, key, parameters, payload, weak_from_this());
      responders_[r->id] = {owner, r};
      targets.emplace_back(std::move(sink), std::move(r));
    }
  }
  // Delivered after both locks are released, as a responder that finishes at once enters
  // forget_responder and perhaps forget_get.
  for (auto& [sink, responder] : targets) sink->deliver(Access::make_query(std::move(responder)));
  return get;
}

void Router::link_liveliness_query(LinkId link, std::uint64_t qid, const KeyExpr& key) {
  std::lock_guard lk(m_);
  auto it = links_.find(link);
  if (it == links_.end()) return;
  // Answered completely under m_, so unlike link_query this leaves no get to track.
  for (const auto& k : local_token_keys(key)) it->second.face->send(wire::LivelinessReply{qid, k});
  it->second.face->send(wire::ReplyFinal{qid});
}

void Router::link_reply(LinkId link, std::uint64_t qid, const Reply& reply) {
  std::shared_ptr<GetState> get;
  {
    std::lock_guard tk(track_m_);
    // The link id is part of the key, so a link can answer only a query that was sent to it and
    // still waits for it.
    auto it = pending_.find({qid, link});
    if (it == pending_.end() || it->second.liveliness) return;
    // Counted before the key is compared, so replies on a foreign key use up the allowance too.
    // Those beyond the limit are dropped, while the final still gets through.
    if (++it->second.replies > kMaxLinkReplies) return;
    if (reply.is_ok() && !reply.ok().key_expr.intersects(it->second.key)) return;
    get = it->second.get;
  }
  get->on_reply(reply);
}

void Router::link_liveliness_reply(LinkId link, std::uint64_t qid, const KeyExpr& key) {
  std::shared_ptr<GetState> get;
  {
    std::lock_guard tk(track_m_);
    auto it = pending_.find({qid, link});
    if (it == pending_.end() || !it->second.liveliness) return;
    if (++it->second.replies > kMaxLinkReplies) return;
    if (!key.intersects(it->second.key)) return;
    get = it->second.get;
  }
  get->on_reply(Reply(Sample{key, Bytes{}, SampleKind::Put}));
}

void Router::link_reply_final(LinkId link, std::uint64_t qid) {
  std::shared_ptr<GetState> get;
  {
    std::lock_guard tk(track_m_);
    auto it = pending_.find({qid, link});
    if (it == pending_.end()) return;
    get = std::move(it->second.get);
    // Erasing the entry makes a second final from the same link have no effect, so it cannot stand
    // in for another responder.
    pending_.erase(it);
  }
  get->on_final();
}

}  // namespace kivo::zenoh::detail
