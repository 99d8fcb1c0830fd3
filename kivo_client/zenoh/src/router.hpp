// Router: the declaration tables of the process and the routing of puts, queries
// and liveliness over them. Every open session of the process is registered here
// and declares into these tables; what the router routes it hands to sinks,
// which a session implements over its callback worker or a FIFO. A link to
// another process is one more kind of sink and one more source of declarations.
//
// Locking: the tables have one mutex. Sinks receive deliveries under it (so that
// every destination sees events in one order) and must only hand them on
// without waiting and without calling back into the router. Sinks are closed,
// and queries finished, outside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivo_zenoh/session.hpp"

namespace kivo::zenoh::detail {

using EntityId = std::uint64_t;
using SessionId = std::uint64_t;

EntityId next_entity_id();

class Sink {
 public:
  virtual ~Sink() = default;
  // Ends the deliveries; a callback sink waits for its callback to return (see CallbackSlot).
  virtual void close() = 0;
};
class SampleSink : public Sink {
 public:
  virtual void deliver(const Sample& sample) = 0;
};
class QuerySink : public Sink {
 public:
  virtual void deliver(const Query& query) = 0;
};
class MatchingSink : public Sink {
 public:
  virtual void deliver(MatchingStatus status) = 0;
};
class ReplySink : public Sink {
 public:
  virtual void reply(const Reply& reply) = 0;
  virtual void done() = 0;
};

class Router;

// One get in flight: counts the responders still open and ends the reply stream
// when the last one finishes, or with the "Timeout" error reply at the time limit.
class GetState {
 public:
  GetState(EntityId id, std::shared_ptr<ReplySink> sink, std::weak_ptr<Router> router)
      : id_(id), sink_(std::move(sink)), router_(std::move(router)) {}
  EntityId id() const noexcept { return id_; }
  void expect(std::size_t responders);  // before the first responder exists
  void on_reply(const Reply& reply);
  void on_final();
  void on_timeout();
  // The getter's session closed: no reply, no end, the sink closed.
  void abandon();

 private:
  void finish(std::unique_lock<std::mutex>& lk, bool timed_out);

  const EntityId id_;
  std::mutex m_;
  std::shared_ptr<ReplySink> sink_;
  std::size_t open_ = 0;
  bool finished_ = false;
  std::weak_ptr<Router> router_;
};

// One queryable's side of one get: what its Query handles share.
class Responder {
 public:
  Responder(EntityId id, std::shared_ptr<GetState> get, KeyExpr key, std::string parameters,
            std::optional<Bytes> payload, std::weak_ptr<Router> router)
      : id(id), key(std::move(key)), parameters(std::move(parameters)), payload(std::move(payload)),
        get_(std::move(get)), router_(std::move(router)) {}
  Result<Unit> reply(Reply reply);
  // The queryable's final answer; later replies are refused. Idempotent.
  void finish();

  const EntityId id;
  const KeyExpr key;
  const std::string parameters;
  const std::optional<Bytes> payload;

 private:
  std::mutex m_;
  bool finished_ = false;
  std::shared_ptr<GetState> get_;
  std::weak_ptr<Router> router_;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  // The router of this process; it lives while a session holds it.
  static std::shared_ptr<Router> process_router();

  void register_session(SessionId session);

  // Each add fails (false) when the session is not registered (closed).
  bool add_subscriber(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<SampleSink> sink);
  bool add_queryable(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<QuerySink> sink);
  bool add_publisher(SessionId s, EntityId id, const KeyExpr& key);
  // Also fails when the publisher is gone. Delivers the current status at once when it is matching.
  bool add_matching_listener(SessionId s, EntityId id, EntityId publisher, std::shared_ptr<MatchingSink> sink);
  bool add_token(SessionId s, EntityId id, const KeyExpr& key);
  bool add_liveliness_subscriber(SessionId s, EntityId id, const KeyExpr& key, std::shared_ptr<SampleSink> sink,
                                 bool history);

  std::optional<bool> publisher_matching(EntityId publisher);

  // `express` asks links that batch to send at once; local delivery never batches.
  bool route_put(SessionId s, const Sample& sample, bool express);
  // Hands the get to every intersecting queryable; false when the session is closed.
  bool route_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key,
                   const std::string& parameters, const std::optional<Bytes>& payload);
  bool route_liveliness_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key);

  // Withdraws one declaration (a publisher with its listeners) and returns the
  // sinks to close; nothing when it is not declared (any more).
  std::vector<std::shared_ptr<Sink>> remove(EntityId id);

  struct Withdrawn {
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<std::shared_ptr<GetState>> gets;
    std::vector<std::shared_ptr<Responder>> responders;
  };
  // Unregisters a session and withdraws all it declared and started.
  Withdrawn remove_session(SessionId s);

  void forget_get(EntityId id);
  void forget_responder(EntityId id);

 private:
  template <class SinkT>
  struct Entry {
    SessionId owner;
    KeyExpr key;
    std::shared_ptr<SinkT> sink;
  };
  struct PublisherEntry {
    SessionId owner;
    KeyExpr key;
    bool matching;
  };
  struct ListenerEntry {
    SessionId owner;
    EntityId publisher;
    std::shared_ptr<MatchingSink> sink;
  };
  struct TokenEntry {
    SessionId owner;
    KeyExpr key;
  };

  // Under m_: recomputes the matching status of the publishers that intersect
  // `key` and tells the listeners of those whose status changed.
  void refresh_matching(const KeyExpr& key);
  bool has_subscriber(const KeyExpr& key) const;
  void liveliness_changed(const KeyExpr& key, SampleKind kind);
  std::vector<std::shared_ptr<Sink>> remove_locked(EntityId id);

  std::mutex m_;
  std::set<SessionId> sessions_;
  std::map<EntityId, Entry<SampleSink>> subscribers_;
  std::map<EntityId, Entry<QuerySink>> queryables_;
  std::map<EntityId, PublisherEntry> publishers_;
  std::map<EntityId, ListenerEntry> listeners_;
  std::map<EntityId, TokenEntry> tokens_;
  struct TokenKey {
    KeyExpr key;
    std::size_t count;
  };
  std::map<std::string, TokenKey> token_keys_;  // live tokens per key
  std::map<EntityId, Entry<SampleSink>> liveliness_subscribers_;

  // Gets and responders in flight, by session, for a session's close.
  std::mutex track_m_;
  std::map<EntityId, std::pair<SessionId, std::weak_ptr<GetState>>> gets_;
  std::map<EntityId, std::pair<SessionId, std::weak_ptr<Responder>>> responders_;
};

}  // namespace kivo::zenoh::detail
