// Sessions of the messaging layer and what they declare.
//
// A session joins the process's router: puts reach every subscriber whose key
// expression intersects the put's key (the putting session's own included), gets
// reach every queryable that intersects the selector's key expression, and
// liveliness tokens are seen by liveliness subscribers and gets of every session.
//
// Other processes: a session whose configuration listens, connects or scouts
// also links to sessions of other processes over TCP (only tcp/ endpoints; see
// config.hpp for the keys). Their subscribers, queryables and liveliness tokens
// then count as if they were local: puts and gets reach them, matching status
// follows them, and liveliness subscribers and gets see their tokens. A process
// reaches only the processes it has a link to (nothing is relayed), and everything
// the sessions of one process declare is seen through every link of that process.
// A killed process's tokens disappear as soon as its connection ends; a process
// that stops answering is dropped after its lease (transport/link/tx/lease). Modes:
// a "client" session does not listen and fails to open unless it reaches a router
// or peer (a connect endpoint, or one found by scouting within a second); "peer"
// and "router" sessions listen, and a scouting peer waits a moment at open for the
// nodes already there. A put or get that a link should carry but that exceeds its
// limits (a message of 4 MiB, a key expression of 1 KiB) is refused with an error.
//
// Threads: each session runs one callback thread ("kivo-zn-cb") and one timer
// thread ("kivo-zn-timer"), and, when it links to other processes, one I/O thread
// ("kivo-zn-io") that never runs user code. Every callback given to a session or to one of its
// entities runs on that session's callback thread, one at a time, in the order of
// the events. Callbacks may call back into the layer (put, reply, declare,
// undeclare, close). They must not wait for something only a later callback of
// the same session can bring. The receiver forms (declare_subscriber and get
// without callbacks) do not use the callback thread: their FIFOs are filled
// directly, so they may be read from anywhere, inside callbacks included.
//
// Lifetimes: a Session is a shared handle; the session closes when close() is
// called or the last handle goes. Declared entities are move-only handles that
// undeclare themselves when destroyed; they do not keep the session open. Once
// undeclare() or the session's close() has returned, the entity's callback is not
// running and is never called again (a call from inside that callback returns at
// once; the callback finishes on its own).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivo_zenoh/bytes.hpp"
#include "kivo_zenoh/channel.hpp"
#include "kivo_zenoh/config.hpp"
#include "kivo_zenoh/error.hpp"
#include "kivo_zenoh/key_expr.hpp"

namespace kivo::zenoh {

namespace detail {
class SessionCore;
class Router;
class Responder;
struct Access;

// The withdrawal of one declaration: undeclares on destruction, moves, never copies.
class Declaration {
 public:
  Declaration() = default;
  Declaration(std::shared_ptr<Router> router, std::uint64_t id) : router_(std::move(router)), id_(id) {}
  Declaration(Declaration&& other) noexcept;
  Declaration& operator=(Declaration&& other) noexcept;
  ~Declaration();
  void undeclare();

 private:
  std::shared_ptr<Router> router_;
  std::uint64_t id_ = 0;
};
}  // namespace detail

// The 16-byte identity of a session, random at open.
struct ZenohId {
  std::array<std::uint8_t, 16> bytes{};
  std::string to_string() const;  // 32 lower-case hexadecimal digits
  bool operator==(const ZenohId&) const = default;
};

enum class SampleKind : std::uint8_t { Put, Delete };

struct Sample {
  KeyExpr key_expr;
  Bytes payload;
  SampleKind kind = SampleKind::Put;
};

struct ReplyError {
  Bytes payload;
};

// One answer to a get: a sample, or an error whose payload is a text. A get whose
// time limit passes before every queryable has finished receives the error
// "Timeout" as its last reply.
class Reply {
 public:
  explicit Reply(Sample sample) : v_(std::move(sample)) {}
  explicit Reply(ReplyError error) : v_(std::move(error)) {}
  bool is_ok() const noexcept { return v_.index() == 0; }
  const Sample& ok() const { return std::get<0>(v_); }
  const ReplyError& err() const { return std::get<1>(v_); }

 private:
  std::variant<Sample, ReplyError> v_;
};

struct MatchingStatus {
  bool matching = false;  // at least one subscriber intersects the publisher's key expression
};

// A query as a queryable receives it. Copies share the query; it stays open for
// replies, also after the queryable's callback has returned, until the last copy
// goes: that is the queryable's final answer (its end of the reply stream).
class Query {
 public:
  const KeyExpr& key_expr() const;
  const std::string& parameters() const;  // the selector's text after "?", empty without
  std::string selector() const;           // key expression, and "?" with the parameters when present
  const std::optional<Bytes>& payload() const;
  // A sample on `key_expr`, which must intersect the query's key expression.
  Result<Unit> reply(std::string_view key_expr, Bytes payload) const;
  Result<Unit> reply_err(Bytes payload) const;

 private:
  friend struct detail::Access;
  struct Handle;
  explicit Query(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

using SampleCallback = std::function<void(const Sample&)>;
using QueryCallback = std::function<void(const Query&)>;
using ReplyCallback = std::function<void(const Reply&)>;
using DoneCallback = std::function<void()>;
using MatchingCallback = std::function<void(const MatchingStatus&)>;

struct PutOptions {
  bool express = false;  // send at once instead of batching on links that batch
};
struct PublisherOptions {
  bool express = false;
};
struct GetOptions {
  // Default: the configuration's queries_default_timeout.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  std::optional<Bytes> payload = std::nullopt;
};
struct LivelinessSubscriberOptions {
  bool history = false;  // deliver the tokens alive at declaration at once, as Put samples
};
struct LivelinessGetOptions {
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

class Subscriber {
 public:
  const KeyExpr& key_expr() const noexcept { return key_; }
  // The samples of a subscriber declared without a callback (closed otherwise).
  Receiver<Sample>& receiver() noexcept { return rx_; }
  void undeclare() { decl_.undeclare(); }

 private:
  friend struct detail::Access;
  Subscriber(detail::Declaration d, KeyExpr k, Receiver<Sample> rx)
      : decl_(std::move(d)), key_(std::move(k)), rx_(std::move(rx)) {}
  detail::Declaration decl_;
  KeyExpr key_;
  Receiver<Sample> rx_;
};

class Queryable {
 public:
  const KeyExpr& key_expr() const noexcept { return key_; }
  void undeclare() { decl_.undeclare(); }

 private:
  friend struct detail::Access;
  Queryable(detail::Declaration d, KeyExpr k) : decl_(std::move(d)), key_(std::move(k)) {}
  detail::Declaration decl_;
  KeyExpr key_;
};

// Called with the publisher's matching status whenever it changes, and once at
// declaration when a subscriber already matches.
class MatchingListener {
 public:
  void undeclare() { decl_.undeclare(); }

 private:
  friend struct detail::Access;
  explicit MatchingListener(detail::Declaration d) : decl_(std::move(d)) {}
  detail::Declaration decl_;
};

class Publisher {
 public:
  const KeyExpr& key_expr() const noexcept { return key_; }
  Result<Unit> put(Bytes payload) const;
  Result<MatchingStatus> matching_status() const;
  Result<MatchingListener> declare_matching_listener(MatchingCallback callback) const;
  // Also withdraws the publisher's matching listeners.
  void undeclare() { decl_.undeclare(); }

 private:
  friend struct detail::Access;
  Publisher(detail::Declaration d, std::weak_ptr<detail::SessionCore> s, KeyExpr k, bool express, std::uint64_t id)
      : decl_(std::move(d)), session_(std::move(s)), key_(std::move(k)), express_(express), id_(id) {}
  detail::Declaration decl_;
  std::weak_ptr<detail::SessionCore> session_;
  KeyExpr key_;
  bool express_;
  std::uint64_t id_;
};

// While it lives, liveliness subscribers and gets of every session see its key.
// Several tokens on one key count as one: the key appears with the first and
// disappears (a Delete sample) with the last.
class LivelinessToken {
 public:
  const KeyExpr& key_expr() const noexcept { return key_; }
  void undeclare() { decl_.undeclare(); }

 private:
  friend struct detail::Access;
  LivelinessToken(detail::Declaration d, KeyExpr k) : decl_(std::move(d)), key_(std::move(k)) {}
  detail::Declaration decl_;
  KeyExpr key_;
};

// The liveliness operations of a session (Session::liveliness()). Like a Session
// handle, it keeps the session open while it exists: use it, do not store it.
class Liveliness {
 public:
  Result<LivelinessToken> declare_token(std::string_view key_expr) const;
  // Put samples for tokens that appear, Delete samples for tokens that go.
  Result<Subscriber> declare_subscriber(std::string_view key_expr, SampleCallback callback,
                                        LivelinessSubscriberOptions options = {}) const;
  Result<Subscriber> declare_subscriber(std::string_view key_expr, LivelinessSubscriberOptions options = {}) const;
  // One Put sample reply per live token key that intersects `key_expr`, then the end.
  Result<Unit> get(std::string_view key_expr, ReplyCallback on_reply, DoneCallback on_done,
                   LivelinessGetOptions options = {}) const;
  Result<Receiver<Reply>> get(std::string_view key_expr, LivelinessGetOptions options = {}) const;

 private:
  friend class Session;
  explicit Liveliness(std::shared_ptr<detail::SessionCore> s) : core_(std::move(s)) {}
  std::shared_ptr<detail::SessionCore> core_;
};

// What the links of a session to other processes had to give up since it
// opened, summed over them. A link holds at most 32 MiB queued for the other
// side; samples (puts and query replies) beyond that are dropped, counted here
// and reported in a warning at most once a second per link: the other side
// reads slower than this process sends.
struct LinkStats {
  std::uint64_t dropped_samples = 0;
  std::uint64_t dropped_bytes = 0;  // their payload bytes
};

class Session {
 public:
  // Refused: a configuration that sets transport/unicast/lowlatency without
  // switching transport/unicast/qos/enabled off.
  static Result<Session> open(Config config);

  const ZenohId& zid() const noexcept;
  bool is_closed() const noexcept;
  // Undeclares everything the session declared (its tokens disappear for the
  // other sessions), ends its gets in flight without further callbacks, finishes
  // the queries its queryables still hold, and stops its threads. Idempotent.
  Result<Unit> close() const;

  Result<Unit> put(std::string_view key_expr, Bytes payload, PutOptions options = {}) const;
  Result<Publisher> declare_publisher(std::string_view key_expr, PublisherOptions options = {}) const;
  Result<Subscriber> declare_subscriber(std::string_view key_expr, SampleCallback callback) const;
  Result<Subscriber> declare_subscriber(std::string_view key_expr) const;
  Result<Queryable> declare_queryable(std::string_view key_expr, QueryCallback callback) const;

  // `selector` is a key expression, optionally followed by "?" and parameters.
  // on_reply gets every reply in arrival order; on_done follows the last one, once
  // every queryable reached has finished or the time limit has passed.
  Result<Unit> get(std::string_view selector, ReplyCallback on_reply, DoneCallback on_done,
                   GetOptions options = {}) const;
  Result<Receiver<Reply>> get(std::string_view selector, GetOptions options = {}) const;

  Liveliness liveliness() const { return Liveliness(core_); }

  LinkStats link_stats() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace kivo::zenoh
