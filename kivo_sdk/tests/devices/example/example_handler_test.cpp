// The example device's handler: the text and its encoding, the path from the
// emulator's "test_sub" stream to an output, lag reporting, and how the task
// ends.
#include "kivo_sdk/devices/example/example_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::example {
namespace {

namespace rt = kivo::rt;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using Bytes = std::vector<std::uint8_t>;

// A shared message of n equal bytes. The handler's text depends on the size alone, so the tests
// give each message its own size to tell the outputs apart.
SharedBytes bytes_of(std::size_t n) { return std::make_shared<const Bytes>(n, std::uint8_t{7}); }

// The test thread blocks while it polls for results, so the handler task needs worker threads of
// its own to make progress.
rt::Runtime make_runtime() {
  return rt::Runtime::multi_thread({.thread_name = "example-test", .worker_threads = 2}).value();
}

// The next output's text, waiting up to the limit; lagged outputs are skipped.
std::optional<std::string> next_text(StreamReceiver& rx) {
  std::optional<std::string> text;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    // An empty channel, a lag and a closed channel all count as "not yet". On a closed channel the
    // call therefore waits out the whole limit before it returns nothing.
    if (!got.ok()) return false;
    auto decoded = kivo_core::codec::decode_postcard<kivo_core::schemas::ExampleOutput>(*got.value());
    // Bytes that do not decode end the wait at once with an empty result, so a broken output is
    // not passed over in silence.
    if (decoded.ok()) text = decoded.value().message;
    return true;
  });
  return text;
}

TEST(ExampleHandler, TextAndItsPostcardForm) {
  struct Case {
    std::size_t size;
    const char* text;
  };
  for (const auto& c : {Case{0, "EXAMPLE: received 0 bytes"}, Case{1500, "EXAMPLE: received 1500 bytes"}}) {
    EXPECT_EQ(example_message(c.size), c.text);
  }
  const std::string text = example_message(1500);
  ASSERT_EQ(text.size(), 28u);
  // Postcard writes a string as a varint length followed by its bytes, and the record adds nothing
  // around it. The length 28 is below 128 and fits in one byte, so 29 bytes are expected.
  Bytes expected{28};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(kivo_core::codec::encode_postcard(kivo_core::schemas::ExampleOutput{text}), expected);
}

TEST(ExampleHandler, ReportsTheSizeOfEmulatorMessages) {
  auto emu = testing::connect_emulated_file("example.json");
  ASSERT_TRUE(emu);
  auto stream = emu.device->subscribe_raw(kExampleInput);
  ASSERT_TRUE(stream.ok());
  auto runtime = make_runtime();
  auto out = example_handler_create(stream->receiver().resubscribe(), nullptr, {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  // The message must not be sent before the emulator has an open stream, or there might be nothing
  // to carry it to the handler.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return !emu.sim->streams().empty(); }));
  ASSERT_TRUE(emu.sim->send_message(kExampleInput, Bytes(1500, 0x5A)).ok());
  // The profile's own 64-byte messages keep coming too.
  bool seen = false;
  // The 1500-byte text may come after any number of 64-byte ones, so the loop reads on until it
  // appears, with a bound to keep a lost message from hanging the test.
  for (int i = 0; i < 2000 && !seen; ++i) {
    auto text = next_text(rx);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == "EXAMPLE: received 1500 bytes" || *text == "EXAMPLE: received 64 bytes") << *text;
    seen = *text == "EXAMPLE: received 1500 bytes";
  }
  EXPECT_TRUE(seen);
}

TEST(ExampleHandler, BurstThatOverrunsTheInputWarnsOnceAndGoesOn) {
  kivo::log::ScopedCapture capture;
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(4);
  // All ten are sent before the task starts, which makes the loss exact: a capacity of 4 keeps
  // sizes 6 to 9 and drops 10 - 4 = 6.
  for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(in_tx.send(bytes_of(i)).ok());
  auto [out_tx, out_rx] = rt::broadcast::channel<SharedBytes>(kExampleOutputCapacity);
  auto runtime = make_runtime();
  auto task = runtime.spawn(example_handler_task(std::move(in_rx), std::move(out_tx)));
  // The oldest six were overwritten; the four left are processed.
  for (std::size_t size : {6u, 7u, 8u, 9u}) EXPECT_EQ(next_text(out_rx), example_message(size));
  // The lag is met on the first receive, before size 6 is handled, so the warning is already
  // logged once the four outputs have been read.
  EXPECT_EQ(capture->count_containing(Level::Warn, kExampleTarget, "Example handler: lagged"), 1u);
  EXPECT_TRUE(capture->contains(Level::Warn, kExampleTarget, "Example handler: lagged 6 messages"));
  // A closed input ends the task.
  { auto gone = std::move(in_tx); }
  // Moving the only sender into the inner block destroyed it there, ahead of the end of the test,
  // and that closed the input.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return task.is_finished(); }));
}

TEST(ExampleHandler, EndsAtTheFirstMessageAfterTheLastSubscriberLeft) {
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto [out_tx, out_rx] = rt::broadcast::channel<SharedBytes>(kExampleOutputCapacity);
  auto runtime = make_runtime();
  auto task = runtime.spawn(example_handler_task(std::move(in_rx), std::move(out_tx)));
  ASSERT_TRUE(in_tx.send(bytes_of(3)).ok());
  // Reading this output shows that the task is running and has sent successfully before the
  // receiver is dropped.
  EXPECT_EQ(next_text(out_rx), example_message(3));
  { auto gone = std::move(out_rx); }
  // The task waits on its input and learns that the receiver is gone only when it tries to send.
  // That is why the next message, not the drop itself, ends it.
  EXPECT_FALSE(task.is_finished());  // nothing arrived yet
  ASSERT_TRUE(in_tx.send(bytes_of(4)).ok());
  EXPECT_TRUE(kivo_testing::wait_until([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace kivo_sdk::devices::example
