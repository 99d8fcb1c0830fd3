// Every open stream of a native device ends when its session ends, whatever
// ended it: its receivers get the messages already delivered, then Closed,
// and the raw stream tells why the link ended.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "device_events.hpp"
#include "device_fixture.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_devsim/values.hpp"
#include "kivo_testing/emulator.hpp"

namespace kivo_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = kivo::rt::broadcast::TryRecvError::Kind;

// A burst-only stream and a steady one.
constexpr const char* kProfile = R"({
  "name": "ends", "serial_number": "ENDS0001", "model": "stream end test", "device_type": 254,
  "firmware": "1.0.0",
  "resources": [
    {"path": "quiet", "access": ["sub"], "schema_id": "0x0000",
     "stream": {"rate_hz": 0, "payload_size": 16, "pattern": "counter"}},
    {"path": "steady", "access": ["sub"], "schema_id": "0x0000",
     "stream": {"rate_hz": 50, "payload_size": 16, "pattern": "counter"}}
  ]})";

constexpr std::uint16_t kInterval = 500;  // heartbeat period, ms
constexpr std::uint8_t kThreshold = 3;
// The heartbeat gives up after kThreshold periods; a stream then ends within
// one more. The rest is room for a loaded machine.
constexpr auto kEndLimit = std::chrono::milliseconds(kInterval * (kThreshold + 1)) + 2500ms;

device::ConnectOptions options() {
  auto o = testing::test_options();
  o.request_timeout = 2000;
  o.heartbeat_interval_ms = kInterval;
  o.session_timeout_count = kThreshold;
  return o;
}

enum class End { EmulatorGone, EmulatorSilent, TransportClosed, Disconnect };

struct Case {
  const char* name;
  End end;
  bool serial;  // the device on its pseudo-terminal instead of UDP
  DisconnectReason reason;
};

// What one receiver saw after the session's end.
struct Ending {
  std::vector<std::uint32_t> counters;  // messages, in order
  bool closed = false;
  Clock::duration after{};  // from the end to Closed
};

Ending drain(stream::RawStream& s, Clock::time_point ended) {
  Ending out;
  kivo_testing::wait_until(
      [&] {
        for (;;) {
          auto r = s.receiver().try_recv();
          if (r.ok()) {
            out.counters.push_back(kivo_devsim::message_counter(*r.value()).value_or(~0u));
            continue;
          }
          if (r.error().kind == Kind::Lagged) continue;
          if (r.error().kind == Kind::Closed) {
            out.closed = true;
            out.after = Clock::now() - ended;
          }
          return out.closed;
        }
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kEndLimit) + 5s);
  return out;
}

class StreamEndTest : public ::testing::TestWithParam<Case> {
 protected:
  ClientManager manager_;
};

TEST_P(StreamEndTest, EveryOpenStreamEndsAfterWhatWasDeliveredWithTheReason) {
  const Case& c = GetParam();
  auto sim_options = testing::profile_options(kProfile);
  sim_options.pty = c.serial;
  sim_options.udp = !c.serial;
  auto device = kivo_testing::start_emulator(std::move(sim_options));
  ASSERT_NE(device, nullptr);
  auto connected = c.serial ? manager_.connect_discovered(
                                  "dev", "ENDS0001", DiscoveredDevice::usb(device->pty_path(), std::nullopt), options())
                            : manager_.connect_udp("dev", device->udp_endpoint(), options());
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  const SharedDevice dev = std::move(connected).value();

  // Two users of one device stream, and a second stream.
  auto unread = dev->subscribe_raw("quiet");
  auto probe = dev->subscribe_raw("quiet");
  auto steady = dev->subscribe_raw("steady");
  ASSERT_TRUE(unread.ok() && probe.ok() && steady.ok());
  EXPECT_EQ(unread->end_reason(), std::nullopt);

  // Five messages reach the client (the probe has read them); `unread`
  // still holds them when the session ends.
  ASSERT_TRUE(device->burst("quiet", 5).ok());
  std::size_t probed = 0;
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    while (probe->receiver().try_recv().ok()) ++probed;
    return probed == 5;
  }));

  const auto ended = Clock::now();
  switch (c.end) {
    case End::EmulatorGone: device.reset(); break;
    case End::EmulatorSilent: device->go_silent(); break;
    case End::TransportClosed: device->unplug(); break;
    case End::Disconnect: ASSERT_TRUE(manager_.disconnect("dev", DisconnectReason::UserInitiated).ok()); break;
  }

  const Ending held = drain(*unread, ended);
  EXPECT_EQ(held.counters, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  for (auto* s : {&*unread, &*probe, &*steady}) {
    const Ending e = s == &*unread ? held : drain(*s, ended);
    ASSERT_TRUE(e.closed) << s->path() << " never ended";
    EXPECT_LE(e.after, kEndLimit) << s->path() << " ended after "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(e.after).count() << " ms";
    ASSERT_TRUE(s->end_reason().has_value()) << s->path();
    EXPECT_EQ(to_string(*s->end_reason()), to_string(c.reason)) << s->path();
  }
  EXPECT_TRUE(kivo_testing::wait_until([&] { return !dev->is_connected(); }, 5s));
  EXPECT_FALSE(dev->subscribe_raw("steady").ok());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEndTest,
    ::testing::Values(Case{"EmulatorGone", End::EmulatorGone, false, DisconnectReason::TransportError},
                      Case{"EmulatorSilent", End::EmulatorSilent, false, DisconnectReason::HeartbeatTimeout},
                      Case{"SerialUnplugged", End::TransportClosed, true, DisconnectReason::TransportError},
                      Case{"Disconnect", End::Disconnect, false, DisconnectReason::UserInitiated}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo_client
