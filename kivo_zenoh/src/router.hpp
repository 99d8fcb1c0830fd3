// Router: the declaration tables of the process and the routing of puts, queries
// and liveliness over them. Every open session of the process is registered here
// and declares into these tables; what the router routes it hands to sinks,
// which a session implements over its callback worker or a FIFO.
//
// Links to other processes: a session's transport registers each link once its
// handshake is done. The router pushes every local declaration (subscribers,
// queryables, liveliness tokens) to every link, keeps what each link declares
// in a table of that link, and routes local puts, queries and liveliness
// queries to the links whose declarations ask for them. What arrives from a
// link goes to the local sessions only: nothing is relayed from link to link.
// Several links may lead to one process (each session has its own); one of them
// is the process's active link, the only one whose declarations count and the
// only one that carries this process's traffic to it. When it goes, the next
// link to that process takes over without a liveliness change.
//
// Locking: the tables have one mutex. Sinks and links receive deliveries under
// it (so that every destination sees events in one order) and must only hand
// them on without waiting and without calling back into the router. Sinks are
// closed, and queries finished, outside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ids.hpp"
#include "kivo_zenoh/session.hpp"
#include "wire.hpp"

namespace kivo::zenoh::detail {

// Limits on what one link may make this process hold.
inline constexpr std::size_t kMaxLinkDeclarations = 10000;
// ...and what all links of this process may declare together.
inline constexpr std::size_t kMaxProcessLinkDeclarations = 20000;
inline constexpr std::size_t kMaxLinkQueries = 1024;    // its queries running here at once
inline constexpr std::size_t kMaxLinkReplies = 100000;  // its replies to one of our queries

EntityId next_entity_id();
// Declarations that links hold in this process now, over every router.
std::size_t link_declarations() noexcept;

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

// The router's side of a link to another process.
class LinkFace {
 public:
  virtual ~LinkFace() = default;
  // Queues a message that fits the wire limits; never waits. Nothing once the link is closed.
  virtual void send(const wire::Message& message) = 0;
};

// Passes each reply key on once (liveliness gets, answered by several processes).
class DistinctKeysSink final : public ReplySink {
 public:
  explicit DistinctKeysSink(std::shared_ptr<ReplySink> inner) : inner_(std::move(inner)) {}
  void reply(const Reply& reply) override;
  void done() override { inner_->done(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<ReplySink> inner_;
  std::set<std::string> seen_;  // calls are serialised by the get
};

class Router;

// One get in flight: counts the responders still open and ends the reply stream
// when the last one finishes, or with the "Timeout" error reply at the time limit.
class GetState {
 public:
  // Without `report_timeout` (the querier is in another process) the time
  // limit ends the stream silently, with neither the "Timeout" reply nor the
  // end: the querier's own limit, the same one, ends it there with "Timeout",
  // which an end sent from here could overtake.
  GetState(EntityId id, std::shared_ptr<ReplySink> sink, std::weak_ptr<Router> router, bool report_timeout = true)
      : id_(id), sink_(std::move(sink)), router_(std::move(router)), report_timeout_(report_timeout) {}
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
  const bool report_timeout_;
};

// One queryable's side of one get: what its Query handles share.
class Responder {
 public:
  Responder(EntityId id, std::shared_ptr<GetState> get, KeyExpr key, std::string parameters,
            std::optional<Bytes> payload, std::weak_ptr<Router> router)
      : id(id),
        key(std::move(key)),
        parameters(std::move(parameters)),
        payload(std::move(payload)),
        get_(std::move(get)),
        router_(std::move(router)) {}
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

  enum class Routed { Ok, Closed, TooLarge };
  // `express` asks links that batch to send at once; links never hold messages back.
  // TooLarge (nothing delivered) when a link should carry it and it does not fit the wire limits.
  Routed route_put(SessionId s, const Sample& sample, bool express);
  // Hands the get to every intersecting queryable, local or behind a link.
  Routed route_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key,
                     const std::string& parameters, const std::optional<Bytes>& payload,
                     std::chrono::milliseconds timeout);
  bool route_liveliness_query(SessionId s, const std::shared_ptr<GetState>& get, const KeyExpr& key);

  // ---- links (called by the transports, each link from one thread) ----
  // Queues every local declaration on the new link, then DeclareDone.
  LinkId add_link(std::shared_ptr<LinkFace> face, const ProcessId& remote);
  // Withdraws what the link declared, ends our queries waiting on it and drops its queries here.
  void remove_link(LinkId link);
  // An error text when the link broke a limit or the protocol: the caller closes it.
  std::optional<std::string> link_declare(LinkId link, wire::DeclKind kind, std::uint64_t id, const KeyExpr& key);
  void link_undeclare(LinkId link, wire::DeclKind kind, std::uint64_t id);
  void link_put(LinkId link, const Sample& sample);
  // A sample from another process over a link that has already left the routing (it is closing).
  void deliver_put(const Sample& sample);
  // Runs a query of the link on the local queryables. Returns the get, for the
  // caller to arm its time limit, or nothing when it is already answered.
  std::shared_ptr<GetState> link_query(LinkId link, std::uint64_t qid, const KeyExpr& key, std::string parameters,
                                       std::optional<Bytes> payload);
  void link_liveliness_query(LinkId link, std::uint64_t qid, const KeyExpr& key);
  // Answers to our queries; replies to unknown or finished queries are dropped.
  void link_reply(LinkId link, std::uint64_t qid, const Reply& reply);
  void link_liveliness_reply(LinkId link, std::uint64_t qid, const KeyExpr& key);
  void link_reply_final(LinkId link, std::uint64_t qid);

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

  struct RemoteLink {
    std::shared_ptr<LinkFace> face;
    ProcessId process{};
    bool active = false;
    std::map<std::uint64_t, KeyExpr> subscribers, queryables, tokens;
    std::size_t declarations() const { return subscribers.size() + queryables.size() + tokens.size(); }
  };
  // One of our queries (or liveliness queries) waiting for a link's answers.
  struct Pending {
    std::shared_ptr<GetState> get;
    KeyExpr key;
    bool liveliness = false;
    std::size_t replies = 0;
  };

  // Under m_: recomputes the matching status of the publishers that intersect
  // `key` and tells the listeners of those whose status changed.
  void refresh_matching(const KeyExpr& key);
  bool has_subscriber(const KeyExpr& key) const;
  void liveliness_changed(const KeyExpr& key, SampleKind kind);
  void deliver_locked(const Sample& sample);  // to the local subscribers
  void token_up(const KeyExpr& key);
  void token_down(const KeyExpr& key);
  std::vector<std::shared_ptr<Sink>> remove_locked(EntityId id);
  // Under m_: sends to every link.
  void broadcast(const wire::Message& message);
  std::set<std::string> local_token_keys(const KeyExpr& key) const;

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

  std::map<LinkId, RemoteLink> links_;
  LinkId next_link_ = 1;

  // Gets and responders in flight, by session, for a session's close; gets run
  // for links, by link; our queries waiting on links. Never held while calling
  // into a GetState.
  std::mutex track_m_;
  std::map<EntityId, std::pair<SessionId, std::weak_ptr<GetState>>> gets_;
  std::map<EntityId, std::pair<SessionId, std::weak_ptr<Responder>>> responders_;
  std::map<EntityId, std::pair<LinkId, std::weak_ptr<GetState>>> link_gets_;
  std::map<LinkId, std::size_t> link_get_count_;
  std::map<std::pair<EntityId, LinkId>, Pending> pending_;
};

}  // namespace kivo::zenoh::detail
