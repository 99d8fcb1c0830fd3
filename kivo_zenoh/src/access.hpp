// Builds the public handles from the internal objects behind them.
#pragma once

#include <memory>

#include "ids.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo::zenoh {

// All copies of a Query share one Handle, so its destructor runs when the last copy goes; being
// non-copyable, it cannot finish the same responder a second time through a copy.
struct Query::Handle {
  explicit Handle(std::shared_ptr<detail::Responder> r) : responder(std::move(r)) {}
  ~Handle();  // finishes the responder
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::shared_ptr<detail::Responder> responder;
};

namespace detail {

// The public handles have private constructors and name this struct as a friend, which lets
// internal code build them without opening those constructors to users.
struct Access {
  static Query make_query(std::shared_ptr<Responder> r) { return Query(std::make_shared<Query::Handle>(std::move(r))); }
  static Subscriber make_subscriber(Declaration d, KeyExpr k, Receiver<Sample> rx) {
    return Subscriber(std::move(d), std::move(k), std::move(rx));
  }
  static Queryable make_queryable(Declaration d, KeyExpr k) { return Queryable(std::move(d), std::move(k)); }
  static MatchingListener make_listener(Declaration d) { return MatchingListener(std::move(d)); }
  // The session is passed as a weak pointer, so a publisher does not keep it open.
  static Publisher make_publisher(Declaration d, std::weak_ptr<SessionCore> s, KeyExpr k, bool express, EntityId id) {
    return Publisher(std::move(d), std::move(s), std::move(k), express, id);
  }
  static LivelinessToken make_token(Declaration d, KeyExpr k) { return LivelinessToken(std::move(d), std::move(k)); }
};

}  // namespace detail
}  // namespace kivo::zenoh
