// The two steps every receive loop of the glove's tasks shares: sorting what
// one wait gave (a message, a lag, the close) with its log line and lag
// count, and passing over the messages already queued behind a message so
// that only the newest is worked on. Both are plain functions, called after
// the task's own co_await, so a loop never awaits a nested task per message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_client/stream/stream.hpp"
#include "kivo_rt/broadcast.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

// What one wait gave the loop.
enum class Received { Message, Lagged, Closed };

// The loop's log lines: `lagged` holds "{}" for the number of messages lost.
struct ReceiveTexts {
  std::string_view target;
  std::string_view sn;
  std::string_view lag_topic;  // empty: lags are only logged, not counted
  std::string lagged;
  std::string closed;
};

// The close, logged at DEBUG.
void log_closed(const ReceiveTexts& texts);
// A lag of `skipped` messages, counted for (sn, lag_topic) and logged at
// WARN.
void log_lagged(const ReceiveTexts& texts, std::uint64_t skipped);

// A lag is counted and logged (log_lagged), the close logged (log_closed).
template <class Got>
Received sort_received(const Got& got, const ReceiveTexts& texts) {
  if (got.ok()) return Received::Message;
  const auto e = got.error();
  if (e.is_closed()) {
    log_closed(texts);
    return Received::Closed;
  }
  log_lagged(texts, e.skipped);
  return Received::Lagged;
}

// Replaces `message` by the newest message already waiting and gives how
// many were passed over, lags met on the way included (`on_lag(skipped)` is
// called for each). A close met here is left to the next wait.
template <class OnLag>
std::uint64_t take_newest(kivo_client::stream::StreamReceiver& input, kivo_client::stream::SharedBytes& message,
                          OnLag&& on_lag) {
  using Kind = kivo::rt::broadcast::TryRecvError::Kind;
  std::uint64_t passed = 0;
  for (;;) {
    auto more = input.try_recv();
    if (more.ok()) {
      message = std::move(more).value();
      ++passed;
    } else if (more.error().kind == Kind::Lagged) {
      passed += more.error().skipped;
      on_lag(more.error().skipped);
    } else {
      return passed;
    }
  }
}

inline std::uint64_t take_newest(kivo_client::stream::StreamReceiver& input,
                                 kivo_client::stream::SharedBytes& message) {
  return take_newest(input, message, [](std::uint64_t) {});
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
