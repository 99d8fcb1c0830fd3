// TactileGlove and its link against FakeGlove on a pty pair.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_hand/transport/serial/tty_serial_transport.hpp"
#include "kivo_hand_testing/fake_glove.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/hex.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_hand {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeGlove;
using Reply = FakeGlove::Reply;

// Runs a real glove object over a pty whose far end is played by the fake. Each test scripts
// replies or sends raw frames through the fake, then checks what the glove returns and which
// requests the fake recorded. The transport pointer is kept so that tests can count who else still
// holds it.
class TactileGloveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = open_tactile_serial(fake.path());
    ASSERT_TRUE(port) << port.error().to_string();
    transport = *port;
    auto g = TactileGlove::open_on(transport);
    ASSERT_TRUE(g) << g.error().to_string();
    glove.emplace(std::move(*g));
  }

  // A request answered after everything sent before it was read and scanned.
  void sync() { ASSERT_TRUE(glove->get_handedness()) << "sync"; }

  // The sequence number of each recorded request, in the order recorded. A retry shows up here as
  // one more entry.
  std::vector<std::uint16_t> sequences() const {
    std::vector<std::uint16_t> out;
    for (const auto& r : fake.requests()) out.push_back(r.sequence);
    return out;
  }

  // Members are destroyed in reverse order, so the glove goes first, then the transport, and the
  // fake last. The far end of the pty therefore still exists while the glove shuts down.
  FakeGlove fake;
  std::shared_ptr<TtySerialTransport> transport;
  std::optional<TactileGlove> glove;
};

// Timestamp and one pressure are derived from the sequence number, so a test can tell that the
// fields it receives belong to the same frame. Sequence 3 gives timestamp 1003 and pressure 3.
TactileDataFrame data_frame(std::uint32_t sequence) {
  TactileDataFrame f;
  f.sequence = sequence;
  f.timestamp_ms = 1000 + sequence;
  f.handedness = 1;
  f.pressures[5] = static_cast<float>(sequence);
  return f;
}

TEST_F(TactileGloveTest, HandednessQuery) {
  auto h = glove->get_handedness();
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*h, 1);
  const auto seen = fake.requests();
  // One recorded request also shows that opening the glove sends none of its own, which is why
  // this first one has sequence 0.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].command, kTactileCmdHandedness);
  EXPECT_EQ(seen[0].sequence, 0);
  EXPECT_TRUE(seen[0].payload.empty());
}

TEST_F(TactileGloveTest, OneBadCrcIsRetriedWithTheNextSequence) {
  // A queued reply serves one request. The retry finds the queue empty and gets the fake's default
  // answer, so the query succeeds.
  fake.queue_reply(kTactileCmdHandedness, Reply{.bad_crc = true});
  auto h = glove->get_handedness();
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(sequences(), (std::vector<std::uint16_t>{0, 1}));
}

TEST_F(TactileGloveTest, FailedRequestsGiveTheirErrors) {
  struct Case {
    std::vector<Reply> replies;
    const char* error;
  };
  // The number of replies in a case is the number of attempts expected. A bad CRC, whether in the
  // reply itself or reported by status 0x11, is tried twice; a third attempt would meet the
  // default answer and succeed. Status 0x12, an unknown status and a wrong payload size fail on
  // the first reply, since a retry would succeed in the same way.
  const std::vector<Case> cases{
      {{Reply{.bad_crc = true}, Reply{.bad_crc = true}}, "tactile bad wire status: BadCrc"},
      {{Reply{.status = 0x11}, Reply{.status = 0x11}}, "tactile bad wire status: BadCrc"},
      {{Reply{.status = 0x12}}, "tactile bad wire status: UnknownCmd"},
      {{Reply{.status = 0x20}}, "internal driver error: unknown tactile status byte 0x20"},
      {{Reply{.payload = std::vector<std::uint8_t>{1, 0}}},
       "internal driver error: get_handedness: unexpected payload size 2"},
  };
  for (const auto& c : cases) {
    // The glove and the fake are shared by all cases, so each case has to use up its replies. One
    // left over would answer the next case's query.
    for (const auto& r : c.replies) fake.queue_reply(kTactileCmdHandedness, r);
    auto h = glove->get_handedness();
    ASSERT_FALSE(h) << c.error;
    EXPECT_EQ(h.error().to_string(), c.error);
  }
}

TEST_F(TactileGloveTest, StreamDamageIsSkipped) {
  // These bytes arrive ahead of the response: junk, an AA that starts nothing, and a response
  // header whose length 9 is below the minimum of 11.
  fake.queue_reply(kTactileCmdHandedness, Reply{.prefix = kivo_testing::hex("01 02 FF AA 00 AA 57 09 00")});
  auto h = glove->get_handedness();
  ASSERT_TRUE(h) << h.error().to_string();
  fake.queue_reply(kTactileCmdHandedness, Reply{.split = true});
  h = glove->get_handedness();
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*h, 1);
}

TEST_F(TactileGloveTest, ResponseBehindACutDataFrameIsSeen) {
  const auto data = testing::encode_tactile_data(data_frame(1));
  // 1000 bytes of the cut frame and 12 of the response are 1012, far short of the 3088 the cut
  // header announces. A scan that waited for that length would leave the query unanswered until
  // its timeout.
  fake.queue_reply(kTactileCmdHandedness,
                   Reply{.prefix = std::vector<std::uint8_t>(data.begin(), data.begin() + 1000)});
  auto h = glove->get_handedness();
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*h, 1);
  EXPECT_EQ(fake.requests().size(), 1U);  // answered the first time, not after a timeout and a retry
}

TEST_F(TactileGloveTest, FramesBehindOneThatLostBytesAreDelivered) {
  // Needed before the frames are sent, since the glove queues data frames only while streaming.
  ASSERT_TRUE(glove->tactile_start_stream());
  auto cut = testing::encode_tactile_data(data_frame(1));
  // Removes 100 bytes from the pressures and leaves the header as it was. The frame still claims
  // 3088 bytes but has 2988, so its claimed length reaches 100 bytes into frame 2, which must be
  // delivered all the same.
  cut.erase(cut.begin() + 200, cut.begin() + 300);
  fake.send(cut);
  for (std::uint32_t s = 2; s <= 4; ++s) fake.send(testing::encode_tactile_data(data_frame(s)));
  // try_recv_frame does not wait for data, so the frames have to be read and queued first. The
  // answer to this request comes after them on the line and shows that they were.
  sync();
  for (std::uint32_t s = 2; s <= 4; ++s) {
    auto f = glove->try_recv_frame();
    ASSERT_TRUE(f) << s;
    EXPECT_EQ(f->sequence, s);
  }
  // The queue is empty after frame 4, and the cut frame was not delivered in any form.
  EXPECT_FALSE(glove->try_recv_frame());
}

TEST_F(TactileGloveTest, DiagnosticsAndDeviceInfo) {
  fake.queue_reply(kTactileCmdDiagnostics,
                   Reply{.payload = kivo_testing::hex("E8 03 00 00 2A 00 00 00 03 00 00 00 04 00 00 00 05 00")});
  auto d = glove->get_diagnostics();
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(*d, (TactileGloveDiagnostics{1000, 42, 3, 4, 5}));

  // The payload is 24 bytes of serial, 4 of hardware revision and 4 of firmware version. All 24
  // serial bytes are filled here, so the text has no zero byte to end at and must stop at its
  // field's end.
  std::vector<std::uint8_t> info(32, 'A');
  info[3] = 0xFF;  // not UTF-8
  for (int i = 0; i < 4; ++i) info[24 + i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 4; ++i) info[28 + i] = static_cast<std::uint8_t>(9 - i);
  fake.queue_reply(kTactileCmdDeviceInfo, Reply{.payload = info});
  auto full = glove->get_device_info();
  ASSERT_TRUE(full) << full.error().to_string();
  // The invalid byte becomes U+FFFD, written EF BF BD in UTF-8, and the characters around it are
  // kept: 3 before and 20 after.
  EXPECT_EQ(full->serial, "AAA\xEF\xBF\xBD" + std::string(20, 'A'));
  EXPECT_EQ(full->hw_revision, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(full->fw_version, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));

  auto ended = glove->get_device_info();  // the default: "TG-0001" ending at a zero byte
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->serial, "TG-0001");

  // One byte less than the 18 that the diagnostics take. The size is checked before any value is
  // read.
  fake.queue_reply(kTactileCmdDiagnostics, Reply{.payload = std::vector<std::uint8_t>(17, 0)});
  EXPECT_EQ(glove->get_diagnostics().error().to_string(),
            "internal driver error: get_diagnostics: unexpected payload size 17");
}

TEST_F(TactileGloveTest, DataFramesQueueOnlyWhileStreaming) {
  kivo::log::ScopedCapture log(kivo::log::Level::Trace);
  // Both frames are valid but arrive before the stream is started, so they are read from the line
  // and not queued.
  for (std::uint32_t s = 0; s < 2; ++s) fake.send(testing::encode_tactile_data(data_frame(s)));
  sync();
  EXPECT_FALSE(glove->try_recv_frame());

  ASSERT_TRUE(glove->tactile_start_stream());
  ASSERT_TRUE(glove->tactile_start_stream());  // started already: nothing more
  for (std::uint32_t s = 1; s <= 6; ++s) fake.send(testing::encode_tactile_data(data_frame(s)), s != 3);
  // Frame 99 has a wrong CRC. It is counted as a failure and takes no place in the queue;
  // otherwise it would have pushed out frame 3 below.
  fake.send(testing::encode_tactile_data(data_frame(99), true));
  sync();
  // Six frames were sent and four come back. The full queue gives up its oldest entries, so 1 and
  // 2 are gone and a slow reader gets the newest frames, still in order.
  for (std::uint32_t s = 3; s <= 6; ++s) {
    auto f = glove->try_recv_frame();
    ASSERT_TRUE(f) << s;
    EXPECT_EQ(f->sequence, s);
    EXPECT_EQ(f->timestamp_ms, 1000 + s);
    EXPECT_EQ(f->pressures[5], static_cast<float>(s));
  }
  EXPECT_FALSE(glove->try_recv_frame());
  EXPECT_EQ(glove->crc_failures(), 1U);
  EXPECT_TRUE(log->lines().empty() ||
              log->count_containing(kivo::log::Level::Debug, log_target::kDeviceGlove, "dropped") == 0);

  glove->tactile_stop_stream();
  // The queue was emptied above, so a frame found after this one could only be number 7, queued in
  // spite of the stop.
  fake.send(testing::encode_tactile_data(data_frame(7)));
  sync();
  EXPECT_FALSE(glove->try_recv_frame());
}

TEST_F(TactileGloveTest, NoResponseTimesOutAtTheDeadline) {
  fake.set_default(Reply{.silent = true});
  const auto start = Clock::now();
  auto h = glove->get_handedness();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "tactile frame timeout");
  // The query may not give up early, and it may overrun by less than 500 ms. The margin allows for
  // scheduling; the limit applies to the whole query, whatever is tried within it.
  EXPECT_GE(took, TactileGlove::kQueryTimeout);
  EXPECT_LT(took, TactileGlove::kQueryTimeout + std::chrono::milliseconds(500));
}

TEST_F(TactileGloveTest, HangUpFailsTheWaitingRequestAtOnce) {
  fake.set_default(Reply{.silent = true});
  auto pending = std::async(std::launch::async, [this] {
    auto h = glove->get_handedness();
    // The time is taken on the waiting thread as soon as the query returns, so a delay in this
    // test's own thread does not count against the limit.
    return std::make_pair(std::move(h), Clock::now());
  });
  // Hangs up only once the request has reached the fake. Earlier, the query could fail on sending,
  // and the wake-up of a waiting request would go untested.
  ASSERT_TRUE(fake.wait_requests(1));
  const auto hung_up = Clock::now();
  fake.hang_up();
  auto [h, at] = pending.get();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "tactile USB connection lost");
  EXPECT_LT(at - hung_up, std::chrono::milliseconds(1000));
  EXPECT_TRUE(glove->connection_lost()->load());
  // The loss is permanent for this glove: a request made later gets the same error.
  EXPECT_EQ(glove->get_diagnostics().error().to_string(), "tactile USB connection lost");
}

TEST_F(TactileGloveTest, CloseEndsTheLink) {
  // Lists the names of this process's threads from /proc. A thread can end between the listing and
  // the read; its name then comes back empty and matches nothing.
  const auto comm_names = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(e.path() / "comm");
      std::string n;
      std::getline(in, n);
      names.push_back(n);
    }
    return names;
  };
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    // Polled, because the receive thread may not have taken its name yet when opening returns.
    const auto names = comm_names();
    return std::find(names.begin(), names.end(), "kivo_glove_rx") != names.end();
  }));
  ASSERT_TRUE(glove->tactile_start_stream());
  glove->tactile_close();
  // The receive thread is joined: nothing but this test holds the transport.
  EXPECT_EQ(transport.use_count(), 1);
  // After a close, calls that need the link return an error, while stopping, closing again and
  // destroying the glove are allowed and do nothing harmful.
  EXPECT_EQ(glove->get_handedness().error().to_string(), "hand session is closed (device was disconnected)");
  EXPECT_EQ(glove->tactile_start_stream().error().to_string(), "hand session is closed (device was disconnected)");
  glove->tactile_stop_stream();
  glove->tactile_close();
  glove.reset();
}

TEST_F(TactileGloveTest, ReleasingAnOpenGloveClosesIt) {
  ASSERT_TRUE(glove->tactile_start_stream());
  // No explicit close here: destroying the glove has to end the receive thread and release the
  // transport, even with a stream running.
  glove.reset();
  EXPECT_EQ(transport.use_count(), 1);
}

TEST(TactileLink, OversizedPayloadIsRefusedAndNothingSent) {
  FakeGlove fake;
  auto port = open_tactile_serial(fake.path());
  ASSERT_TRUE(port);
  auto queue = std::make_shared<TactileFrameQueue>();
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto link = TactileLink::start(*port, queue, lost);
  ASSERT_TRUE(link);
  const std::vector<std::uint8_t> payload(501, 0);
  auto r = (*link)->request(kTactileCmdDeviceInfo, payload, std::chrono::milliseconds(2000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid argument: tactile command payload rejected: bad frame length field: 501");
  const std::vector<std::uint8_t> small{7, 8};
  fake.queue_reply(0x0200, Reply{.payload = std::vector<std::uint8_t>{}});
  auto ok = (*link)->request(0x0200, small, std::chrono::milliseconds(2000));
  ASSERT_TRUE(ok) << ok.error().to_string();
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].command, 0x0200);
  // The refused request used up sequence 0 although it never reached the line, so the first one
  // sent carries 1. Code must not assume that sequence numbers on the wire have no gaps.
  EXPECT_EQ(seen[0].sequence, 1);
  EXPECT_EQ(seen[0].payload, small);
}

TEST(TactileLink, LateResponseForAnOlderSequenceIsDropped) {
  FakeGlove fake;
  auto port = open_tactile_serial(fake.path());
  ASSERT_TRUE(port);
  auto link = TactileLink::start(*port, std::make_shared<TactileFrameQueue>(), std::make_shared<std::atomic<bool>>());
  ASSERT_TRUE(link);
  fake.queue_reply(kTactileCmdHandedness, Reply{.silent = true});
  // The short timeout leaves sequence 0 given up while its answer can still arrive.
  auto first = (*link)->request(kTactileCmdHandedness, {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "tactile frame timeout");
  // Same command as the next request, but sequence 0 and payload 9. The next request has sequence
  // 1 and expects the default payload 1. If responses were matched by command alone, it would
  // return 9.
  fake.send(testing::encode_tactile_response(kTactileCmdHandedness, 0, 0, std::vector<std::uint8_t>{9}));
  auto second = (*link)->request(kTactileCmdHandedness, {}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, std::vector<std::uint8_t>{1});
}

TEST(TactileLink, ThreadThatCannotStartFailsTheStart) {
  FakeGlove fake;
  auto port = open_tactile_serial(fake.path());
  ASSERT_TRUE(port);
  auto link =
      TactileLink::start(*port, std::make_shared<TactileFrameQueue>(), std::make_shared<std::atomic<bool>>(),
                         [](std::function<void()>) -> std::thread {
                           // The same kind of exception std::thread throws when the system has no
                           // room for another thread. It has to come out of start as an error
                           // value, not as an exception.
                           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                         });
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is<HandError::Internal>());
  // The failed start must not keep a reference to the transport, or the port would stay open with
  // nobody using it.
  EXPECT_EQ(port->use_count(), 1);
}

}  // namespace
}  // namespace kivo_hand
