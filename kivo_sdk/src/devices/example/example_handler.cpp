/*
 * Answers each incoming message with a postcard-encoded text that states its size, as a small
 * model of a stream handler. The create function makes the output channel, spawns the task and
 * returns the receiving end; the task then runs until its input closes or its output can no longer
 * be sent.
 */
#include "kivo_sdk/devices/example/example_handler.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_sdk::devices::example {

namespace rt = kivo::rt;
using kivo_client::stream::SharedBytes;

std::string example_message(std::size_t payload_size) {
  return fmt::format("EXAMPLE: received {} bytes", payload_size);
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> example_handler_create(
    kivo_client::stream::StreamReceiver input, params::SdkParamStore::Ptr /*store*/,
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> /*static_inputs*/, const rt::Handle& runtime) {
  // The receiver exists before the task is spawned, so the task's first send already finds a
  // subscriber.
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(kExampleOutputCapacity);
  runtime.spawn(example_handler_task(std::move(input), std::move(tx)));
  return std::move(rx);
}

rt::Task<void> example_handler_task(kivo_client::stream::StreamReceiver input,
                                    kivo_client::stream::StreamSender output) {
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    if (!got.ok()) {
      if (got.error().is_closed()) co_return;
      // Lagging loses the skipped messages but does not end the stream, so the loop goes on with
      // the next one.
      KIVO_WARN(kExampleTarget, "Example handler: lagged {} messages", got.error().skipped);
      continue;
    }
    const SharedBytes message = std::move(got).value();
    // A null message counts as 0 bytes.
    const kivo_core::schemas::ExampleOutput out{example_message(message ? message->size() : 0)};
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(out));
    auto sent = output.send(std::move(bytes));
    if (!sent.ok()) co_return;  // no subscriber left
  }
}

}  // namespace kivo_sdk::devices::example
