// The receive-compute-publish cycle of the glove's computed topics. A task
// takes the postcard messages of its primary input, decodes each as its
// input type, computes one output and sends its postcard bytes on its own
// channel, until the input closes or (unless the handler keeps going) no
// receiver of the output is left. Each handler gives its texts and the topic
// under which its input lags are counted for the glove.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/receive_step.hpp"
#include "kivo_sdk/hub/tap_relay.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

// What one handler logs; the "{}" of `undecodable` is the decoding error,
// that of `lagged` the number of messages lost.
struct LoopTexts {
  std::string_view target;
  std::string_view lag_topic;  // empty: lags are only logged
  std::string_view undecodable;
  std::string_view lagged;
  std::string_view closed;
};

// Whether the task ends when its output has no receiver left.
enum class OnNoReceiver { End, KeepRunning };

// A message that does not decode as the input type, logged at WARN.
void log_undecodable(const LoopTexts& texts, kivo_core::codec::PostcardError error);

// Runs the cycle for the glove `sn`. `compute(const In&)` gives the output
// (an Out, or std::nullopt to skip the message); it runs on the task and owns
// whatever state it captured. A lag adds the count to the statistics of
// (sn, texts.lag_topic) and keeps the state.
template <class In, class Compute>
kivo::rt::Task<void> run_glove_loop(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                                    std::string sn, LoopTexts texts, Compute compute,
                                    OnNoReceiver on_no_receiver = OnNoReceiver::End) {
  const ReceiveTexts receive{texts.target, sn, texts.lag_topic, std::string(texts.lagged), std::string(texts.closed)};
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    const Received received = sort_received(got, receive);
    if (received == Received::Closed) co_return;
    if (received == Received::Lagged) continue;
    const kivo_client::stream::SharedBytes message = std::move(got).value();
    if (!message) continue;
    auto decoded = kivo_core::codec::decode_postcard<In>(*message);
    if (!decoded.ok()) {
      log_undecodable(texts, decoded.error());
      continue;
    }
    auto out = compute(static_cast<const In&>(decoded.value()));
    if (!out) continue;
    // Encoding into a growing buffer cannot fail, so there is no encode error.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(*out));
    if (!output.send(std::move(bytes)).ok() && on_no_receiver == OnNoReceiver::End) co_return;
  }
}

// The same cycle for a compute that takes a few microseconds: run on the
// thread that delivers each input message, in the same wake-up, as a relay
// of the input (hub::TapRelay), so that no hub worker wakes for it. It ends
// when the input closes (closing the output) or when no receiver of the
// output is left; a relay never lags behind its input. `compute` runs under
// the input channel's lock, one message at a time.
template <class In, class Compute>
void relay_glove_step(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                      LoopTexts texts, Compute compute, const kivo::rt::Handle& runtime) {
  auto out = std::make_shared<std::optional<kivo_client::stream::StreamSender>>(std::move(output));
  auto step = [out, texts, compute = std::move(compute)](
                  const kivo_client::stream::SharedBytes& message) mutable -> hub::TapRelay::Next {
    if (!*out) return hub::TapRelay::Next::Stop;
    if (!message) return hub::TapRelay::Next::Continue;
    auto decoded = kivo_core::codec::decode_postcard<In>(*message);
    if (!decoded.ok()) {
      log_undecodable(texts, decoded.error());
      return hub::TapRelay::Next::Continue;
    }
    auto result = compute(static_cast<const In&>(decoded.value()));
    if (!result) return hub::TapRelay::Next::Continue;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(*result));
    if ((*out)->send(std::move(bytes)).ok()) return hub::TapRelay::Next::Continue;
    out->reset();
    return hub::TapRelay::Next::Stop;
  };
  auto closed = [out, receive = ReceiveTexts{texts.target, "", "", "", std::string(texts.closed)}] {
    log_closed(receive);
    out->reset();
  };
  hub::TapRelay::start(std::move(input), std::move(step), std::move(closed), runtime);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
