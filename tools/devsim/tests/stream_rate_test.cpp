// Rate-driven streams: the emulator keeps a stream's rate however coarse its
// wake-ups, by sending the periods it missed, and has the speed for 100,000
// frames per second on loopback. What it reaches on the clock depends on the
// CPU time it gets: the test holds its thread's CPU time to the rate, and
// states the rate reached.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kivo_devsim/device.hpp"
#include "kivo_devsim/values.hpp"
#include "kivo_testing/instrumented.hpp"
#include "kivo_testing/wait.hpp"
#include "test_client.hpp"

namespace kivo_devsim {
namespace {

using namespace std::chrono_literals;
using namespace kivo_devsim::testing;

using kivo_testing::kInstrumented;

// CPU time of the emulator's thread (there is one emulator in the process).
std::chrono::nanoseconds emulator_cpu() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != "kivo-devsim") continue;
    std::uint64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    return std::chrono::nanoseconds(ns);
  }
  return {};
}

// Two streams at the rate given (resource ids 1 and 2).
std::string profile(unsigned rate_hz) {
  return fmt::format(R"({{
  "name": "rate", "serial_number": "RATE0001", "model": "rate", "device_type": 254, "device_class": 254,
  "firmware": "1.0.0", "nodes": [{{"id": 0, "path": ""}}],
  "resources": [
    {{"path": "a", "access": ["sub"], "schema_id": "0x0000", "format": "postcard",
      "stream": {{"rate_hz": {0}, "payload_size": 64, "pattern": "counter"}}}},
    {{"path": "b", "access": ["sub"], "schema_id": "0x0000", "format": "postcard",
      "stream": {{"rate_hz": {0}, "payload_size": 64, "pattern": "counter"}}}}]}})",
                     rate_hz);
}

class StreamRateTest : public ::testing::Test {
 protected:
  void start(unsigned rate_hz) {
    Options o;
    auto parsed = parse_profile(profile(rate_hz));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    o.profile = std::move(parsed).value();
    o.pty = false;
    o.record_limit = 16;
    o.session_expiry = false;  // the test's socket only reads
    auto started = Device::start(std::move(o));
    ASSERT_TRUE(started.ok()) << started.error();
    dev = std::move(started).value();
    link = Link::udp(dev->udp_port());
    const int buf = 4 << 20;
    (void)::setsockopt(link.fd(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    auto hello = link.request(msg::kHello, 0, 0, body(proto::HelloReqBody{1, 1000, 3}));
    ASSERT_TRUE(hello);
    session = proto::decode_response_body<proto::HelloRespBody>(hello->payload()).value().session_id;
  }

  void subscribe(std::uint16_t resource_id) {
    // The answer may queue behind the other stream's data.
    link.send(encode_frame(msg::kSub, session, 100 + resource_id, 0, body(proto::SubReqBody{1, 1, resource_id, 100})));
  }

  // Messages the emulator has generated on all streams.
  std::uint64_t sent() const {
    std::uint64_t n = 0;
    for (const auto& s : dev->streams()) n += s.sent;
    return n;
  }

  // Waits for `n` more messages; the time it took.
  Clock::duration time_for(std::uint64_t n) const {
    const std::uint64_t from = sent();
    const auto t0 = Clock::now();
    EXPECT_TRUE(kivo_testing::wait_until([&] { return sent() >= from + n; }, 30s));
    return Clock::now() - t0;
  }

  // Holds the emulator's thread up for `span`: a look at its record that
  // takes that long keeps its lock. False when there was no record to look at.
  bool hold_emulator(Clock::duration span) {
    bool held = false;
    (void)dev->frames([&](const RecordedFrame&) {
      if (!held) std::this_thread::sleep_for(span);
      held = true;
      return false;
    });
    return held;
  }

  std::unique_ptr<Device> dev;
  Link link;
  std::uint32_t session = 0;
};

TEST_F(StreamRateTest, MissedPeriodsAreCaughtUp) {
  // 2 x 1,000 Hz; the emulator's thread is held up for 200 ms (a look at its
  // record that takes that long keeps its lock): the periods it missed go out
  // afterwards, so the count follows the clock.
  start(1000);
  subscribe(1);
  subscribe(2);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return dev->streams().size() == 2; }));
  const std::uint64_t sent0 = sent();
  const auto t0 = Clock::now();
  ASSERT_TRUE(hold_emulator(200ms));
  std::this_thread::sleep_for(800ms);  // the span measured, not a wait for an event
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double expected = 2000.0 * seconds;
  const auto got = static_cast<double>(sent() - sent0);
  EXPECT_GE(got, 0.9 * expected) << "periods were lost";
  // At most what fell due, plus a backlog from before t0 (250 ms a stream at most).
  EXPECT_LE(got, expected + 2 * 250 + 2) << "more than the rate";
}

TEST_F(StreamRateTest, FramesDueTogetherArriveInOrderAndEachIsCounted) {
  // 2 x 1,000 Hz with the emulator's thread held up for 200 ms: the periods
  // it missed then go out several frames per pass, and the socket (4 MiB)
  // keeps all of them for the reading below.
  start(1000);
  const auto wire0 = dev->stats().tx_frames;
  subscribe(1);
  subscribe(2);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return dev->streams().size() == 2; }));
  ASSERT_TRUE(hold_emulator(200ms));
  std::map<std::uint16_t, std::uint32_t> next;  // the counter expected, by stream
  std::uint64_t frames = 0, data = 0;
  while (data < 600) {  // the streams go on: read past the held span
    auto f = link.read(1s);
    ASSERT_TRUE(f.has_value()) << "after " << data << " messages";
    ++frames;
    if (f->header.msg_type != msg::kStreamData) continue;
    auto h = proto::decode_body<proto::StreamDataHeader>(f->payload());
    ASSERT_TRUE(h.ok());
    const auto counter = message_counter(f->payload().subspan(kivo_core::codec::postcard_size(*h)));
    ASSERT_TRUE(counter.has_value());
    auto [it, first] = next.try_emplace(h->stream_id, *counter);
    ASSERT_EQ(*counter, it->second) << "stream " << h->stream_id << " after " << data << " messages";
    ++it->second;
    ++data;
  }
  EXPECT_EQ(next.size(), 2u);
  EXPECT_GE(dev->stats().tx_frames - wire0, frames) << "each frame read was counted as put on the wire";
}

TEST_F(StreamRateTest, ReachesOneHundredThousandFramesPerSecond) {
  // 2 x 50,000 Hz. The frames reach a socket on loopback; while its reader
  // then stops (the kernel drops what does not fit its buffer, without waking
  // anyone), the emulator's own CPU time per frame is measured.
  if (kInstrumented) GTEST_SKIP() << "the rate needs an uninstrumented build";
  start(50000);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::array<std::uint8_t, 2048> buf{};
    timeval tv{0, 100000};
    (void)::setsockopt(link.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop.load()) {
      if (::recv(link.fd(), buf.data(), buf.size(), 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  subscribe(1);
  subscribe(2);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return received.load() >= 20000; }, 30s));
  stop = true;
  reader.join();

  const auto wire0 = dev->stats().tx_frames;
  const auto cpu0 = emulator_cpu();
  const auto took = time_for(200000);  // two seconds' worth
  const auto cpu = emulator_cpu() - cpu0;
  const auto wire = dev->stats().tx_frames - wire0;
  const double rate = 200000.0 / std::chrono::duration<double>(took).count();
  const double per_cpu_second = 200000.0 / std::chrono::duration<double>(cpu).count();
  std::printf("emulator: %.0f frames/s on the clock, %.0f per CPU second\n", rate, per_cpu_second);
  ASSERT_GT(cpu.count(), 0) << "no CPU figure for the emulator's thread";
  EXPECT_GE(per_cpu_second, 100000.0);
  EXPECT_GE(wire, 199000u) << "put on the wire";
}

}  // namespace
}  // namespace kivo_devsim
