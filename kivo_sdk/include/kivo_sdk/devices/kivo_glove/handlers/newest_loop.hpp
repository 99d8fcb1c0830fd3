// The receive loop of the tactile residual and binary tasks: like the glove
// handler loop, but each wake-up works on the newest message only; the
// messages already waiting behind it are dropped and counted as lagged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/receive_step.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

// What the loop logs; the "{}" of the lag texts is the number of messages.
struct NewestLoopTexts {
  std::string_view target;
  std::string_view lag_topic;
  std::string_view lagged;
  std::string_view lagged_draining;
  std::string_view closed;
};

// A lag of `skipped` messages met while passing over to the newest, logged
// at WARN.
void log_lagged_draining(const NewestLoopTexts& texts, std::uint64_t skipped);
// The `dropped` messages passed over for the newest, counted as lagged for
// (sn, lag_topic).
void count_passed_over(std::string_view sn, const NewestLoopTexts& texts, std::uint64_t dropped);

// Until the input closes or no receiver of the output is left: takes the
// newest waiting message, `step(const SharedBytes&)` gives the encoded
// output (or nothing to skip the message), and sends it.
template <class Step>
kivo::rt::Task<void> run_newest_loop(kivo_client::stream::StreamReceiver& input,
                                     kivo_client::stream::StreamSender& output, std::string sn, NewestLoopTexts texts,
                                     Step& step) {
  const ReceiveTexts receive{texts.target, sn, texts.lag_topic, std::string(texts.lagged), std::string(texts.closed)};
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    const Received received = sort_received(got, receive);
    if (received == Received::Closed) co_return;
    if (received == Received::Lagged) continue;
    kivo_client::stream::SharedBytes message = std::move(got).value();
    const std::uint64_t dropped =
        take_newest(input, message, [&](std::uint64_t skipped) { log_lagged_draining(texts, skipped); });
    if (dropped > 0) count_passed_over(sn, texts, dropped);
    std::optional<std::vector<std::uint8_t>> out = step(message);
    if (!out) continue;
    if (!output.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(*out))).ok()) co_return;
  }
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
