// SessionCore: what a Session handle shares: identity, configuration, its two
// worker threads and its registration with the router.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "router.hpp"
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

 private:
  SessionCore(SessionId id, ZenohId zid, std::chrono::milliseconds query_timeout);
  void arm_timeout(const std::shared_ptr<GetState>& get, std::chrono::milliseconds limit);

  enum class State { Open, Closing, Closed };
  mutable std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::Open;
};

}  // namespace kivo::zenoh::detail
