// SessionCore: what a Session handle shares: identity, configuration, its two
// worker threads, its registration with the router and, when the configuration
// asks for it, its transport to other processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "router.hpp"
#include "transport.hpp"
#include "worker.hpp"

namespace kivo::zenoh::detail {

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  static Result<std::shared_ptr<SessionCore>> open(Config config);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  Result<Unit> close();
  bool closed() const;
  static Err<Error> closed_error() { return make_error("session closed"); }
  static Err<Error> too_large_error() {
    return make_error("too large to send to another process: a message holds at most " +
                      std::to_string(wire::kMaxFrame) + " bytes and a key expression at most " +
                      std::to_string(wire::kMaxKey) + " bytes");
  }
  // The error of a route that did not go through, if any.
  static std::optional<Err<Error>> route_error(Router::Routed routed) {
    if (routed == Router::Routed::Closed) return closed_error();
    if (routed == Router::Routed::TooLarge) return too_large_error();
    return std::nullopt;
  }

  // A get on this session: routes it, arms its time limit.
  Result<Unit> start_get(std::string_view selector, std::shared_ptr<ReplySink> sink, GetOptions options);
  Result<Unit> start_liveliness_get(std::string_view key_expr, std::shared_ptr<ReplySink> sink,
                                    LivelinessGetOptions options);

  const SessionId id;
  const ZenohId zid;
  const std::chrono::milliseconds query_timeout;
  const std::shared_ptr<Router> router;
  const std::shared_ptr<Worker> callbacks;
  const std::shared_ptr<Worker> timers;
  const std::shared_ptr<LinkCounters> link_counters = std::make_shared<LinkCounters>();

 private:
  SessionCore(SessionId id, ZenohId zid, std::chrono::milliseconds query_timeout);
  void arm_timeout(const std::shared_ptr<GetState>& get, std::chrono::milliseconds limit);

  std::unique_ptr<Transport> transport_;  // set by open(), closed by close()

  enum class State { Open, Closing, Closed };
  mutable std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::Open;
};

}  // namespace kivo::zenoh::detail
