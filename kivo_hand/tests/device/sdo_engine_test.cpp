/*
 * Drives an SdoEngine without a device: a call blocks on its own thread while the test thread
 * takes the role of the link, pulling request frames with sdo_poll_step and feeding reply bytes to
 * handle_sdo_payload. A call has to be registered before a reply can reach it, so most tests first
 * poll until a frame appears. The same engine also sends joint targets through a FrameSink, and a
 * failed send ends the pending calls. The last tests check the dispatch of PDO payloads and run
 * calls, polling, replies and failures against each other on real threads.
 */
#include "kivo_hand/device/wire/sdo_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "kivo_hand/device/demux/rx_dispatch.hpp"
#include "kivo_hand/device/wire/hex_dump.hpp"
#include "kivo_hand/device/wire/sdo_codec.hpp"
#include "kivo_hand/frame/hand_frame.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/hex.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_hand {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using kivo_testing::hex;
using Frames = std::vector<std::vector<std::uint8_t>>;

constexpr SdoKey kKey{0x2001, 3};

// Returns the payload as decoded, with the zero padding that fills up the frame still on its end,
// so callers must cut it to length or expect trailing zeros.
std::vector<std::uint8_t> payload_of(const std::vector<std::uint8_t>& frame) {
  const auto decoded = HandFrame::decode(frame);
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? std::vector<std::uint8_t>(decoded->payload.begin(), decoded->payload.end())
                      : std::vector<std::uint8_t>{};
}

// The entries of a poll step's only frame, without the padding.
std::vector<std::uint8_t> entries_of(const Frames& frames, std::size_t len) {
  EXPECT_EQ(frames.size(), 1u);
  if (frames.empty()) return {};
  auto p = payload_of(frames[0]);
  // The min keeps resize from growing a short payload: added zeros could pass for real bytes in
  // the comparison that follows.
  p.resize(std::min(p.size(), len));
  return p;
}

class SdoEngineTest : public ::testing::Test {
 protected:
  // Runs `call` on a caller thread.
  template <class F>
  auto caller(F call) {
    // launch::async is required. Under the default policy the call could be deferred until get(),
    // so it would never register and first_frames would poll in vain. The future's destructor also
    // joins the thread, so a test that leaves early still waits for its call to end.
    return std::async(std::launch::async, std::move(call));
  }

  // Poll steps until one has something to send (the caller registered).
  Frames first_frames() {
    // The step that returns the frames counts as a real send: for a write it is the one that
    // carries the value, so the next step already asks for the read-back.
    Frames frames;
    EXPECT_TRUE(kivo_testing::wait_until([&] {
      frames = engine.sdo_poll_step();
      return !frames.empty();
    }));
    return frames;
  }

  // Passes the payload as the whole transfer too. That is enough here because the transfer matters
  // for the dump in the log; the malformed-payload test passes the two separately.
  void reply(const std::vector<std::uint8_t>& payload) { handle_sdo_payload(engine, payload, payload); }

  template <class T>
  static bool ready(const std::future<T>& f) {
    // A zero wait only asks for the state, so checking that a call is still blocked costs no time.
    return f.wait_for(0s) == std::future_status::ready;
  }

  SdoEngine engine;
};

TEST_F(SdoEngineTest, ReadIsRequestedOnEveryStepUntilItsReplyArrives) {
  auto call = caller([&] { return engine.sdo_read(std::vector{kKey}, 10s); });
  const Frames frames = first_frames();
  ASSERT_EQ(frames.size(), 1u);
  // An 8-byte header, the 4-byte entry and 4 bytes of padding make 16. The entry is control 0x30,
  // then index 0x2001 high byte first, then sub 3.
  EXPECT_EQ(frames[0], hex("AA 55 00 A0 00 A0 21 00 30 20 01 03 00 00 00 00"));
  EXPECT_EQ(engine.sdo_poll_step(), frames);
  EXPECT_FALSE(ready(call));

  // Values travel low byte first, unlike the index: F4 01 is 0x01F4, or 500. Control 0x37 marks a
  // two-byte value, and the two zeros behind it are padding that must not disturb the parse.
  reply(hex("37 20 01 03 F4 01 00 00"));
  const auto result = call.get();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->size(), 1u);
  EXPECT_EQ(result->at(kKey), SdoValue::U16(500));
  // A completed operation leaves the table, so nothing is requested any more.
  EXPECT_TRUE(engine.sdo_poll_step().empty());
}

TEST_F(SdoEngineTest, WriteCompletesOnlyOnAReadBackOfTheSameWidthAndValue) {
  auto call = caller([&] { return engine.sdo_write(std::vector{SdoWrite{kKey, SdoValue::U16(500)}}, 10s); });
  // A write alternates between two states. The first step sends the value with control 0x22 for
  // two bytes, and later steps send read requests until a reply decides the outcome.
  EXPECT_EQ(entries_of(first_frames(), 6), hex("22 20 01 03 F4 01"));
  EXPECT_EQ(entries_of(engine.sdo_poll_step(), 4), hex("30 20 01 03"));

  // Neither an acknowledgement nor a read-back of another width or value
  // completes it; a mismatch sends the write again.
  reply(hex("21 20 01 03"));
  EXPECT_EQ(entries_of(engine.sdo_poll_step(), 4), hex("30 20 01 03"));
  // In turn: one byte whose value equals the low byte of 500, the number 500 in four bytes, and
  // 499 in two bytes. Each pass ends with a read request sent, so the next wrong reply again meets
  // an armed write.
  for (const char* wrong : {"35 20 01 03 F4", "39 20 01 03 F4 01 00 00", "37 20 01 03 F3 01"}) {
    SCOPED_TRACE(wrong);
    reply(hex(wrong));
    EXPECT_EQ(entries_of(engine.sdo_poll_step(), 6), hex("22 20 01 03 F4 01"));
    EXPECT_EQ(entries_of(engine.sdo_poll_step(), 4), hex("30 20 01 03"));
  }
  // Back to unarmed: even the right value waits for the write to go out again.
  reply(hex("35 20 01 03 00"));
  reply(hex("37 20 01 03 F4 01"));
  EXPECT_FALSE(ready(call));
  EXPECT_EQ(entries_of(engine.sdo_poll_step(), 6), hex("22 20 01 03 F4 01"));

  // The value counts now although no read request has followed the write: handing out the write
  // frame is what arms the operation.
  reply(hex("37 20 01 03 F4 01"));
  const auto result = call.get();
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_TRUE(engine.sdo_poll_step().empty());
}

TEST_F(SdoEngineTest, UnansweredObjectsEndInNoReplyAtTheDeadline) {
  // The keys are not in ascending order on purpose. The error below names 0x2001 before 0x1060, so
  // unanswered keys are reported in the order of the call, not in the key order used for frames.
  auto call = caller([&] { return engine.sdo_read(std::vector<SdoKey>{kKey, {0x1060, 0}, {0x0002, 1}}, 300ms); });
  first_frames();
  // Answers only the last key with a one-byte 7. One answered object does not save the call: the
  // result is an error that lists the other two.
  reply(hex("35 00 02 01 07"));
  const auto started = std::chrono::steady_clock::now();
  const auto result = call.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), HandLinkError(HandLinkError::NoReply{{kKey, {0x1060, 0}}}));
  EXPECT_EQ(result.error().to_string(), "no reply from 2 object(s), first: Some((2001, 0003))");
  // The bound is far above the 300 ms deadline, so a slow machine passes while a call that hangs
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The deadline took its operations out of the table.
  EXPECT_TRUE(engine.sdo_poll_step().empty());
}

TEST_F(SdoEngineTest, ErrorRepliesAreTracedAndTheCallRunsIntoItsDeadline) {
  kivo::log::ScopedCapture log(Level::Trace);
  const auto started = std::chrono::steady_clock::now();
  // The start time is taken before the thread starts, so the measured span can't be shorter than
  // the deadline the call waits for.
  auto call = caller([&] { return engine.sdo_read(std::vector{kKey}, 200ms); });
  first_frames();
  // Two error entries in one payload, each with a four-byte code, low byte first: 00 00 02 06 is
  // 0x06020000, logged as 100794368, and 11 00 00 00 is 17. Both reach the log, so the first does
  // not stop the second.
  reply(hex("33 20 01 03 00 00 02 06 23 20 01 03 11 00 00 00"));
  const auto result = call.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<HandLinkError::NoReply>());
  EXPECT_TRUE(log->contains(Level::Trace, log_target::kDeviceDemux,
                            "SDO non-completing reply ignored: ReadErr { index: 8193, sub: 3, code: 100794368 }"));
  EXPECT_TRUE(log->contains(Level::Trace, log_target::kDeviceDemux,
                            "SDO non-completing reply ignored: WriteErr { index: 8193, sub: 3, code: 17 }"));
}

TEST_F(SdoEngineTest, AnObjectInFlightRefusesASecondCallAndKeepsTheFirst) {
  constexpr SdoKey busy{0x52A4, 5};
  auto first = caller([&] { return engine.sdo_write(std::vector{SdoWrite{busy, SdoValue::U8(1)}}, 10s); });
  EXPECT_EQ(entries_of(first_frames(), 5), hex("20 52 A4 05 01"));

  // The busy key stands between two free ones, so a call that registered keys one by one without
  // undoing them would leave {0x1000, 1} behind. The call runs on the test thread, as a refusal
  // comes back without waiting for the deadline.
  const auto refused = engine.sdo_read(std::vector<SdoKey>{{0x1000, 1}, busy, {0x1000, 2}}, 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "SDO object 0x52A4.5 already has an operation in flight");
  // A key listed twice in one call collides with itself and gets the same error as a collision
  // with another call.
  const auto twice = engine.sdo_read(std::vector<SdoKey>{{0x1000, 3}, {0x1000, 3}}, 10s);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), HandLinkError(HandLinkError::AlreadyInFlight{0x1000, 3}));

  // Nothing of the refused calls was registered; the write is still armed.
  EXPECT_EQ(entries_of(engine.sdo_poll_step(), 5), hex("30 52 A4 05 00"));
  reply(hex("35 52 A4 05 01"));
  EXPECT_TRUE(first.get().ok());
}

TEST_F(SdoEngineTest, TransportFailureWakesWaitersAtOnceAndRefusesLaterCalls) {
  auto call = caller([&] { return engine.sdo_read(std::vector{kKey}, 60s); });
  first_frames();
  const auto failed_at = std::chrono::steady_clock::now();
  // Returns true because this is the first failure recorded; the second attempt below returns
  // false and changes nothing.
  EXPECT_TRUE(engine.record_failure(HandTransportError::Disconnected{}));
  const auto result = call.get();
  // The call has a 60 s deadline, so ending within 5 s shows that the failure woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "transport failed: device disconnected");

  // The first failure stays; later calls fail before registering anything.
  EXPECT_FALSE(engine.record_failure(HandTransportError::Timeout{}));
  EXPECT_EQ(engine.failure(), HandTransportError(HandTransportError::Disconnected{}));
  const auto later = engine.sdo_write(std::vector{SdoWrite{kKey, SdoValue::U8(1)}}, 60s);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), HandLinkError(HandLinkError::TransportFailed{HandTransportError::Disconnected{}}));
  EXPECT_TRUE(engine.sdo_poll_step().empty());
}

TEST_F(SdoEngineTest, FailAllPendingWithoutAFailureEndsInNoReply) {
  auto call = caller([&] { return engine.sdo_read(std::vector{kKey}, 60s); });
  first_frames();
  // With no transport failure recorded, waiters get the same error as at a deadline, listing their
  // unanswered keys. Unlike record_failure, this does not close the engine to later calls.
  engine.fail_all_pending();
  const auto result = call.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "no reply from 1 object(s), first: Some((2001, 0003))");
}

TEST_F(SdoEngineTest, ManyObjectsShareFramesInKeyOrder) {
  std::vector<SdoKey> keys;
  // Four subs per index, from 0x3000.0 up to 0x3020.1, built in ascending order so that keys is
  // the expected order on the wire.
  for (std::uint16_t i = 0; i < 130; ++i)
    keys.push_back({static_cast<std::uint16_t>(0x3000 + i / 4), static_cast<std::uint8_t>(i % 4)});
  std::vector<SdoKey> shuffled = keys;
  // The fixed seed gives the shuffle the same generator sequence on each run. The call gets the
  // shuffled list, so the ascending order in the frames has to come from the engine.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  auto call = caller([&] { return engine.sdo_read(shuffled, 60s); });

  const Frames frames = first_frames();
  // 130 requests of 4 bytes are 520 bytes, more than the 502 a payload holds. 125 whole requests
  // (500 bytes) fit in the first frame and 5 (20 bytes) go to the second. With the 8-byte header
  // that is 508 and 28 bytes, padded to 512 and 32.
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[0].size(), 512u);
  ASSERT_EQ(frames[1].size(), 32u);
  std::vector<std::uint8_t> entries = payload_of(frames[0]);
  // Drops the padding, so that the entries of the second frame join on directly and request i
  // starts at byte 4 * i.
  entries.resize(500);
  auto second = payload_of(frames[1]);
  EXPECT_EQ(second[20], 0);
  entries.insert(entries.end(), second.begin(), second.begin() + 20);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto* e = &entries[4 * i];
    EXPECT_EQ((SdoKey{static_cast<std::uint16_t>(e[1] << 8 | e[2]), e[3]}), keys[i]) << i;
    EXPECT_EQ(e[0], kSdoReadControl);
  }
  // No reply is ever given, so without this the get() below would wait out the 60 s deadline.
  engine.fail_all_pending();
  EXPECT_FALSE(call.get().ok());
}

// Writes of two-byte values take 6 bytes a request, of one-byte values 5:
// 82 of the first and 2 of the second fill a payload to exactly its limit of
// 502 bytes, one byte more needs a second frame.
TEST_F(SdoEngineTest, WritesFillAFrameToExactlyItsPayloadLimit) {
  struct Case {
    std::uint16_t u16_writes;
    std::uint16_t u8_writes;
    std::vector<std::size_t> payload_bytes;  // of each frame, without padding
  };
  // 82 * 6 + 2 * 5 = 502 fits one frame. 83 * 6 + 5 = 503 does not, so the one-byte write moves
  // whole into a second frame and leaves 498 in the first. 81 * 6 + 10 = 496 stays below the
  // limit.
  for (const Case& c : {Case{82, 2, {502}}, Case{83, 1, {498, 5}}, Case{81, 2, {496}}}) {
    SCOPED_TRACE(c.u16_writes);
    SdoEngine fresh;
    std::vector<SdoWrite> writes;
    for (std::uint16_t i = 0; i < c.u16_writes + c.u8_writes; ++i) {
      const SdoKey key{static_cast<std::uint16_t>(0x3000 + i), 1};
      // The two-byte writes get the lower keys, so key order puts them ahead of the one-byte
      // writes.
      writes.push_back({key, i < c.u16_writes ? SdoValue::U16(0x0100 + i) : SdoValue::U8(7)});
    }
    auto call = std::async(std::launch::async, [&] { return fresh.sdo_write(writes, 60s); });
    Frames frames;
    EXPECT_TRUE(kivo_testing::wait_until([&] {
      frames = fresh.sdo_poll_step();
      return !frames.empty();
    }));
    // The call is ended before the fatal checks below. If one of them returned first, the future's
    // destructor would block until the 60 s deadline.
    fresh.fail_all_pending();
    EXPECT_FALSE(call.get().ok());
    ASSERT_EQ(frames.size(), c.payload_bytes.size());
    std::size_t next = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const auto payload = payload_of(frames[f]);
      ASSERT_GE(payload.size(), c.payload_bytes[f]);
      // Every request of the frame in key order, then only padding.
      std::size_t at = 0;
      // Walks the requests by their known sizes. A request split over two frames would make the
      // position miss the expected length, or put a wrong index at the start of the next one. next
      // runs on across frames, so a lost or repeated request shows up as well.
      while (at < c.payload_bytes[f]) {
        const bool wide = next < c.u16_writes;
        EXPECT_EQ((payload[at + 1] << 8 | payload[at + 2]), 0x3000 + static_cast<int>(next)) << next;
        at += wide ? 6 : 5;
        ++next;
      }
      EXPECT_EQ(at, c.payload_bytes[f]);
      EXPECT_TRUE(std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end(),
                              [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(next, std::size_t{c.u16_writes} + c.u8_writes);
  }
}

// Keeps each frame before it looks at fail, so frames counts attempts, including those that return
// an error.
class RecordingSink : public FrameSink {
 public:
  kivo::Result<kivo::Unit, HandTransportError> write(std::span<const std::uint8_t> bytes,
                                                     std::chrono::milliseconds timeout) override {
    frames.emplace_back(bytes.begin(), bytes.end());
    timeouts.push_back(timeout);
    if (fail) return kivo::err(*fail);
    return kivo::Unit{};
  }
  Frames frames;
  std::vector<std::chrono::milliseconds> timeouts;
  // While set, each write returns this error.
  std::optional<HandTransportError> fail;
};

TEST_F(SdoEngineTest, TargetsGoOutAsOneNinetySixByteFrame) {
  RecordingSink sink;
  JointAngles angles;
  for (auto& finger : angles) finger.fill(std::numbers::pi / 2);
  ASSERT_TRUE(engine.send_targets(angles, kPdoTargetMode, sink).ok());
  ASSERT_EQ(sink.frames.size(), 1u);
  const auto& frame = sink.frames[0];
  ASSERT_EQ(frame.size(), 96u);
  // The 8-byte header is followed by two payload bytes, so the first joint value starts at byte
  // 10.
  EXPECT_EQ(std::vector(frame.begin(), frame.begin() + 10), hex("AA 55 00 A0 14 A0 11 00 01 02"));
  for (std::size_t k = 0; k < kJointCount; ++k) {
    std::uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw |= std::uint32_t{frame[10 + 4 * k + i]} << (8 * i);
    // A quarter turn becomes 2^29 counts, which makes pi 2^30. Joints 4, 8, 12 and 16 go out with
    // the opposite sign, so equal input angles do not give equal wire values.
    EXPECT_EQ(static_cast<std::int32_t>(raw), (k == 4 || k == 8 || k == 12 || k == 16) ? -536870912 : 536870912);
  }
  // The joint values end at byte 90, and 6 zeros fill the frame up to 96.
  EXPECT_TRUE(std::all_of(frame.begin() + 90, frame.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(sink.timeouts[0], 1000ms);
}

TEST_F(SdoEngineTest, AFailedTargetWriteReplacesTheFailureAndReleasesWaiters) {
  auto call = caller([&] { return engine.sdo_read(std::vector{kKey}, 60s); });
  first_frames();
  RecordingSink sink;
  // Set before the send, which then fails on the test thread while the read is still waiting on
  // its own.
  sink.fail = HandTransportError::Timeout{};
  const auto sent = engine.send_targets(JointAngles{}, kPdoTargetMode, sink);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "transport failed: read timed out");
  EXPECT_EQ(call.get().error(), HandLinkError(HandLinkError::TransportFailed{HandTransportError::Timeout{}}));
  EXPECT_EQ(engine.failure(), HandTransportError(HandTransportError::Timeout{}));

  // A failed link sends nothing more.
  EXPECT_FALSE(engine.send_targets(JointAngles{}, kPdoTargetMode, sink).ok());
  // The single frame is the attempt that failed. The second call returned its error without
  // reaching the sink.
  EXPECT_EQ(sink.frames.size(), 1u);
}

TEST_F(SdoEngineTest, MalformedReplyPayloadIsLoggedWithItsDumpAndDispatchesNothing) {
  kivo::log::ScopedCapture log(Level::Trace);
  auto call = caller([&] { return engine.sdo_read(std::vector{kKey}, 60s); });
  first_frames();
  // Both payloads start with a valid reply for the pending key, a one-byte 0x2A in 5 bytes, so the
  // bad entry begins at offset 5. The first has an unknown control byte there; the second
  // announces a four-byte value and brings one byte. If entries were dispatched while parsing, the
  // valid one would complete the call.
  for (const char* bad : {"35 20 01 03 2A 31 20 01 03", "35 20 01 03 2A 39 20 01 03 00"}) {
    const auto payload = hex(bad);
    // The eight header bytes make the transfer differ from the payload: the dump must show the
    // whole transfer, while the offset in the message counts from the start of the payload.
    auto transfer = hex("AA 55 00 A0 00 A0 21 00");
    transfer.insert(transfer.end(), payload.begin(), payload.end());
    handle_sdo_payload(engine, payload, transfer);
    EXPECT_EQ(log->count_containing(Level::Error, log_target::kDeviceCore, "dump: " + hex_dump(transfer)), 1u);
  }
  EXPECT_EQ(log->count_containing(Level::Error, log_target::kDeviceCore,
                                  "RX SDO parse failed: unknown SDO control byte 0x31 at offset 5; dump: [aa, 55,"),
            1u);
  EXPECT_EQ(log->count_containing(Level::Error, log_target::kDeviceCore,
                                  "RX SDO parse failed: truncated SDO entry (control 0x39) at offset 5; dump: "),
            1u);
  EXPECT_FALSE(ready(call));
  EXPECT_EQ(entries_of(engine.sdo_poll_step(), 4), hex("30 20 01 03"));
  engine.fail_all_pending();
  EXPECT_FALSE(call.get().ok());
}

TEST(RxDispatchTest, PdoPayloadsByReadId) {
  kivo::log::ScopedCapture log(Level::Trace);
  std::vector<std::uint8_t> payload(88, 0);
  // Byte 1 is the read id that selects the layout; the first position follows from byte 2, low
  // byte first.
  payload[1] = 1;
  payload[2] = 0x2A;
  // Encoded once, while the read id is 1, and not updated below. It serves as the transfer to
  // dump, and the parse goes by the payload alone.
  const auto frame = std::move(HandFrame::encode(HandFrame::kTypePdo, payload)).value();
  auto feedback = handle_pdo_payload(payload, frame);
  ASSERT_TRUE(feedback.has_value());
  EXPECT_EQ(std::get<PdoFeedback::Positions>(feedback->data).counts[0], 0x2A);

  // 88 bytes are enough for read id 1 but too short for read id 2, so the same buffer now fails
  // with an error.
  payload[1] = 2;
  EXPECT_FALSE(handle_pdo_payload(payload, frame).has_value());
  EXPECT_TRUE(log->contains(Level::Error, log_target::kDeviceCore,
                            "RX PDO parse failed: PDO payload truncated: 88 bytes; dump: " + hex_dump(frame)));

  payload[1] = 3;
  EXPECT_FALSE(handle_pdo_payload(payload, frame).has_value());
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kDeviceCore, "ignoring PDO frame with read_id 0x03"));
  // One line for the truncated payload and one for the ignored read id: the parse that succeeded
  // logged nothing.
  EXPECT_EQ(log->lines().size(), 2u);
}

// Callers on many threads over distinct objects, a poll thread and a receive
// thread answering from an object table, timeouts and failures of every
// pending operation racing with completions.
TEST(SdoEngineConcurrencyTest, CallsRaceWithPollDispatchDeadlinesAndFailures) {
  SdoEngine engine;
  testing::FakeHand hand;
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 150;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      // Each key is used by one call only, so no call may be refused as already in flight. Reads
      // take the even subs and writes the odd ones, so the 7 that a write stores can't change what
      // a read expects.
      hand.set_object({static_cast<std::uint16_t>(0x4000 + t), static_cast<std::uint8_t>(i)},
                      SdoValue::U32(static_cast<std::uint32_t>(t * 1000 + i)));
    }
  }
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    while (!stop) {
      for (const auto& f : engine.sdo_poll_step()) ASSERT_TRUE(hand.write(f, 1s).ok());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread rx([&] {
    std::array<std::uint8_t, HandFrame::kMaxSize> buffer{};
    while (!stop) {
      // The short read timeout lets the loop notice stop even when the hand has nothing to
      // deliver.
      const auto n = hand.read(buffer, 5ms);
      if (!n) continue;
      const std::span<const std::uint8_t> transfer(buffer.data(), *n);
      handle_sdo_payload(engine, HandFrame::decode(transfer)->payload, transfer);
    }
  });
  std::thread failer([&] {
    while (!stop) {
      // No transport failure is recorded here, so the engine keeps accepting calls and a hit call
      // ends in NoReply. That is why the callers accept this error and count any other as wrong.
      engine.fail_all_pending();
      std::this_thread::sleep_for(7ms);
    }
  });

  std::atomic<int> completed{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const SdoKey key{static_cast<std::uint16_t>(0x4000 + t), static_cast<std::uint8_t>(i)};
        // Short deadlines on some calls, so that waiters time out while
        // replies and failures arrive.
        const auto timeout = i % 3 == 0 ? 2ms : 2000ms;
        if (i % 2 == 0) {
          const auto r = engine.sdo_read(std::vector{key}, timeout);
          if (r.ok()) {
            ++completed;
            if (r->at(key) != SdoValue::U32(static_cast<std::uint32_t>(t * 1000 + i))) ++wrong;
          } else if (!r.error().is<HandLinkError::NoReply>()) {
            ++wrong;
          }
        } else {
          const auto r = engine.sdo_write(std::vector{SdoWrite{key, SdoValue::U32(7)}}, timeout);
          if (r.ok()) ++completed;
          else if (!r.error().is<HandLinkError::NoReply>()) ++wrong;
        }
      }
    });
  }
  // The callers are joined before stop is set, because their calls need the poll and receive
  // threads to complete.
  for (auto& c : callers) c.join();
  stop = true;
  poll.join();
  rx.join();
  failer.join();
  EXPECT_EQ(wrong.load(), 0);
  // Guards against a run in which all calls timed out, which would satisfy the check on wrong
  // without testing a completion.
  EXPECT_GT(completed.load(), 0);
  // However a call ended, by reply, deadline or failure, it must leave no operation behind.
  EXPECT_TRUE(engine.sdo_poll_step().empty());
}

}  // namespace
}  // namespace kivo_hand
