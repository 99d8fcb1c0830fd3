/*
 * Runs a HandLink against a FakeHand transport and checks what callers, the log and the hand each
 * see. Calls made on test threads are turned into request frames by the link's SDO thread, while
 * its receive thread handles replies and passes PDO feedback to the callback. Because of those
 * threads, tests poll with wait_until for effects that no call of their own waits for. The cases
 * cover repeated polling, write verification, transport failure, shutdown, malformed input, and
 * who owns the transport when a link ends or fails to start. MalformedTransferLog is also tested
 * alone, with times passed in.
 */
#include "kivo_hand/device/core/hand_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kivo_hand/frame/hand_frame.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/hex.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_hand {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using kivo_testing::hex;
using kivo_testing::wait_until;
using testing::FakeHand;

constexpr SdoKey kLinkKey{0x2001, 3};

// Starts a link on a fresh fake hand and collects its feedback. The callback runs on the receive
// thread, hence the mutex around the vector. Members are destroyed in reverse order, so the vector
// and mutex would go before the link; TearDown therefore shuts the link down first. The link is
// null there if the start failed.
class HandLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HandLink::start(hand, [this](const PdoFeedback& f) {
      std::lock_guard lock(feedback_mutex);
      feedback.push_back(f);
    });
    ASSERT_TRUE(started.ok());
    link = std::move(*started);
  }
  void TearDown() override {
    if (link) link->shutdown();
  }

  std::size_t requests(SdoKey key) const { return hand->requests_for(key).size(); }

  std::shared_ptr<FakeHand> hand = std::make_shared<FakeHand>();
  std::shared_ptr<HandLink> link;
  std::mutex feedback_mutex;
  std::vector<PdoFeedback> feedback;
};

TEST_F(HandLinkTest, ReadIsRequestedEveryPollCycleUntilTheHandAnswers) {
  // The hand records requests for this object but does not answer them, which keeps the call below
  // waiting.
  hand->set_object(kLinkKey, SdoValue::U16(500), {.answer = FakeHand::Answer::Ignore});
  auto call = std::async(std::launch::async, [&] { return link->sdo_read(std::vector{kLinkKey}, 10s); });
  ASSERT_TRUE(wait_until([&] { return requests(kLinkKey) >= 3; }));
  // Each repeat is the same frame: read control 0x30, index 20 01, subindex 03, then zero padding.
  for (const auto& frame : hand->written()) EXPECT_EQ(frame, hex("AA 55 00 A0 00 A0 21 00 30 20 01 03 00 00 00 00"));
  // Setting the object again without a policy makes the hand answer, so the pending call can
  // complete on a later poll.
  hand->set_object(kLinkKey, SdoValue::U16(500));
  const auto result = call.get();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result->at(kLinkKey), SdoValue::U16(500));
}

// The write completes only on a matching read-back, so two writes that do not
// take need a third. (A read answered before a write and handled after it can
// add one more: the engine cannot tell its reply from a newer one.)
TEST_F(HandLinkTest, WrongReadBackSendsTheWriteAgain) {
  hand->set_object(kLinkKey, SdoValue::U16(0), {.wrong_readbacks = 2});
  const auto result = link->sdo_write(std::vector{SdoWrite{kLinkKey, SdoValue::U16(500)}}, 10s);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  std::size_t writes = 0;
  // Read-backs are in the same request list; requests that carry a value are the writes.
  for (const auto& r : hand->requests_for(kLinkKey)) writes += r.write.has_value();
  EXPECT_GE(writes, 3u);
  EXPECT_EQ(hand->object(kLinkKey), SdoValue::U16(500));
}

// What each object policy of the test hand makes of a read and of a write
// through the link.
TEST_F(HandLinkTest, ObjectPoliciesThroughTheLink) {
  using A = FakeHand::Answer;
  struct Case {
    const char* name;
    FakeHand::Policy policy;
    std::optional<SdoValue> read;  // none: NoReply
    bool write_completes;
  };
  // An error reply does not end a call early: a read answered with an error comes out as NoReply,
  // just like one that is ignored. In the write error case the object stays readable, but the 9
  // never shows up in a read-back, so the write does not complete.
  const Case cases[] = {
      {"value", {}, SdoValue::U16(7), true},
      {"ignore", {.answer = A::Ignore}, std::nullopt, false},
      {"read error", {.answer = A::ReadErr}, std::nullopt, false},
      {"write error", {.answer = A::WriteErr}, SdoValue::U16(7), false},
      // A read completes in any width; a write's read-back must match it.
      {"other width", {.reply_width = SdoWidth::U8}, SdoValue::U8(7), false},
  };
  std::uint8_t sub = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A subindex of its own for each case keeps one case's policy and value from reaching the
    // next.
    const SdoKey key{0x0100, sub++};
    hand->set_object(key, SdoValue::U16(7), c.policy);
    const auto read = link->sdo_read(std::vector{key}, 300ms);
    if (c.read) {
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(read->at(key), *c.read);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().is<HandLinkError::NoReply>());
    }
    const auto write = link->sdo_write(std::vector{SdoWrite{key, SdoValue::U16(9)}}, 300ms);
    EXPECT_EQ(write.ok(), c.write_completes) << (write.ok() ? "" : write.error().to_string());
  }
  // An object the hand does not have, and a silent hand.
  EXPECT_FALSE(link->sdo_read(std::vector<SdoKey>{{0x7777, 1}}, 100ms).ok());
  hand->silence(true);
  // This object answered in the first case of the table, so the failure comes from the silence and
  // not from a missing object.
  EXPECT_FALSE(link->sdo_read(std::vector<SdoKey>{{0x0100, 0}}, 100ms).ok());
}

TEST_F(HandLinkTest, RepliesSplitOverFramesAndDelayedStillComplete) {
  hand->split_replies(true);
  std::vector<SdoKey> keys;
  // One call covers 21 objects, and the odd subindexes answer 20 ms late. The result must
  // therefore be gathered from several frames. Each value equals its subindex, so a reply matched
  // to the wrong key would show.
  for (std::uint8_t s = 0; s < 21; ++s) {
    keys.push_back({0x0005, s});
    hand->set_object(keys.back(), SdoValue::U32(s), {.delay = s % 2 ? 20ms : 0ms});
  }
  const auto result = link->sdo_read(keys, 10s);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  for (std::uint8_t s = 0; s < 21; ++s) EXPECT_EQ(result->at({0x0005, s}), SdoValue::U32(s));
}

TEST_F(HandLinkTest, ReadFailureReleasesWaitersAndRefusesLaterCalls) {
  kivo::log::ScopedCapture log(Level::Error);
  hand->set_object(kLinkKey, SdoValue::U8(1), {.answer = FakeHand::Answer::Ignore});
  // The timeout is far longer than the 5 s allowed below, so a quick return can only come from the
  // transport failure.
  auto call = std::async(std::launch::async, [&] { return link->sdo_read(std::vector{kLinkKey}, 60s); });
  // Waiting for a request makes sure the call is already pending when the transport fails.
  ASSERT_TRUE(wait_until([&] { return requests(kLinkKey) >= 1; }));
  const auto failed_at = std::chrono::steady_clock::now();
  hand->fail_reads(HandTransportError::Disconnected{});
  const auto result = call.get();
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), HandLinkError(HandLinkError::TransportFailed{HandTransportError::Disconnected{}}));
  EXPECT_TRUE(
      log->contains(Level::Error, log_target::kDeviceCore, "kivo_hand transport read failed: device disconnected"));

  const std::size_t sent = hand->written().size();
  const auto later = link->sdo_read(std::vector<SdoKey>{{0x1000, 1}}, 60s);
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().is<HandLinkError::TransportFailed>());
  // The call was refused before anything was asked of the hand, although it had 60 s to wait.
  EXPECT_TRUE(hand->requests_for({0x1000, 1}).empty());
  EXPECT_GE(hand->written().size(), sent);
}

TEST_F(HandLinkTest, WriteTimeoutOnTheSdoThreadIsTheFirstFailureKept) {
  kivo::log::ScopedCapture log(Level::Error);
  hand->time_out_writes(true);
  // No read failure has been set up yet; the call fails because the SDO thread cannot write its
  // request.
  const auto result = link->sdo_read(std::vector{kLinkKey}, 10s);
  ASSERT_FALSE(result.ok());
  // The timeout error has one text for both directions, so a write that times out also says "read
  // timed out".
  EXPECT_EQ(result.error().to_string(), "transport failed: read timed out");
  EXPECT_TRUE(log->contains(Level::Error, log_target::kDeviceCore, "kivo_hand transport write failed: read timed out"));

  hand->fail_reads(HandTransportError::Disconnected{});
  // Once this line is logged the link has seen the second failure, so the check below shows that
  // the earlier timeout was not replaced by it.
  ASSERT_TRUE(wait_until([&] {
    return log->contains(Level::Error, log_target::kDeviceCore, "kivo_hand transport read failed: device disconnected");
  }));
  EXPECT_EQ(link->check_link().error(), HandLinkError(HandLinkError::TransportFailed{HandTransportError::Timeout{}}));
}

TEST_F(HandLinkTest, TransportFailureObserverHearsOfTheFailureNotOfShutdown) {
  kivo::log::ScopedCapture log(Level::Error);
  std::atomic<int> heard{0};
  link->on_transport_failure([&] { heard.fetch_add(1); });
  EXPECT_EQ(heard.load(), 0);
  hand->fail_reads(HandTransportError::Disconnected{});
  // The observer may be told more than once, so the test waits for at least one call and not for
  // an exact count.
  ASSERT_TRUE(wait_until([&] { return heard.load() >= 1; }));
  // An observer set after the failure hears of it at once.
  std::atomic<int> late{0};
  link->on_transport_failure([&] { late.fetch_add(1); });
  // No waiting is needed: the observer is called before on_transport_failure returns.
  EXPECT_EQ(late.load(), 1);
  // A write refused for the recorded failure tells the observer again.
  EXPECT_FALSE(link->send_targets(JointAngles{}, kPdoTargetMode).ok());
  EXPECT_EQ(late.load(), 2);

  // A link shut down without a failure tells nobody.
  auto other_hand = std::make_shared<FakeHand>();
  auto other = HandLink::start(other_hand);
  ASSERT_TRUE(other.ok());
  std::atomic<int> closed{0};
  (*other)->on_transport_failure([&] { closed.fetch_add(1); });
  (*other)->shutdown();
  EXPECT_EQ(closed.load(), 0);
}

TEST_F(HandLinkTest, ShutdownStopsBothThreadsAndRefusesCalls) {
  const auto started = std::chrono::steady_clock::now();
  // TearDown calls shutdown again after this, so a second call on a stopped link has to be
  // harmless.
  link->shutdown();
  // Shutdown has to wake both threads from whatever they wait for instead of letting a long wait
  // run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const auto result = link->sdo_read(std::vector{kLinkKey}, 10s);
  ASSERT_FALSE(result.ok());
  // After a shutdown, callers get the same error as for a disconnected device, and at once, not
  // after the 10 s.
  EXPECT_EQ(result.error().to_string(), "transport failed: device disconnected");
  EXPECT_FALSE(link->send_targets(JointAngles{}, kPdoTargetMode).ok());
  EXPECT_TRUE(hand->targets().empty());
}

TEST_F(HandLinkTest, UnknownFramesAreLoggedAndTheLinkGoesOn) {
  kivo::log::ScopedCapture log(Level::Error);
  // The first transfer is a well-formed frame whose type byte, 0x31, is unknown. The second has
  // the wrong magic and the third is shorter than a header, so those two fail in decoding and are
  // dumped.
  hand->deliver(hex("AA 55 00 A0 00 A0 31 00 00 00 00 00 00 00 00 00"));
  hand->deliver(hex("12 34 56 78 9A BC DE F0"));
  hand->deliver(hex("AA 55"));
  ASSERT_TRUE(wait_until([&] { return log->lines().size() >= 3; }));
  EXPECT_TRUE(log->contains(Level::Error, log_target::kDeviceCore, "RX frame with unknown type 0x31"));
  EXPECT_TRUE(
      log->contains(Level::Error, log_target::kDeviceCore,
                    "RX frame decode failed: bad frame magic: [12, 34]; dump: [12, 34, 56, 78, 9a, bc, de, f0]"));
  EXPECT_TRUE(log->contains(Level::Error, log_target::kDeviceCore,
                            "RX frame decode failed: frame truncated: 2 bytes; dump: [aa, 55]"));
  hand->set_object(kLinkKey, SdoValue::U8(9));
  // A completed read shows that the receive thread survived the three bad transfers.
  const auto result = link->sdo_read(std::vector{kLinkKey}, 10s);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->at(kLinkKey), SdoValue::U8(9));
}

TEST_F(HandLinkTest, MalformedTransfersAreDumpedUpToALimitThenCounted) {
  kivo::log::ScopedCapture log(Level::Error);
  // The first kFullLines transfers get a line with a dump, and the other 24 are just counted.
  const std::size_t sent = MalformedTransferLog::kFullLines + 24;
  for (std::size_t i = 0; i < sent; ++i) hand->deliver(hex("12 34 56 78"));
  // A good reply after them: everything before it was handled.
  hand->set_object(kLinkKey, SdoValue::U8(9));
  ASSERT_TRUE(link->sdo_read(std::vector{kLinkKey}, 10s).ok());
  EXPECT_EQ(log->count_containing(Level::Error, log_target::kDeviceCore, "dump: [12, 34, 56, 78]"),
            MalformedTransferLog::kFullLines);
  // Shutdown writes the pending count without waiting for the 10 s interval to run out.
  link->shutdown();
  EXPECT_EQ(
      log->count_containing(Level::Error, log_target::kDeviceCore, "RX malformed transfers repeated: 24 more in "), 1u);
}

TEST(MalformedTransferLog, FirstLinesWholeThenOneSummaryPerInterval) {
  kivo::log::ScopedCapture log(Level::Error);
  using namespace std::chrono_literals;
  // admit returns true while a transfer still gets its own full line, and false once it is merely
  // counted.
  MalformedTransferLog m;
  // The log takes the time as an argument, so whole intervals pass here without sleeping.
  const auto t0 = MalformedTransferLog::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < MalformedTransferLog::kFullLines; ++i) EXPECT_TRUE(m.admit(t0));
  const auto summaries = [&] {
    return log->count_containing(Level::Error, log_target::kDeviceCore, "RX malformed transfers repeated");
  };
  struct Step {
    std::chrono::milliseconds at;
    std::size_t summaries;  // after admitting one transfer at `at`
  };
  // Counting starts at 0 ms; 9.9 s later no summary yet; at 10 s one with
  // the three counted; the next interval runs from the next one counted.
  for (const Step& s : {Step{0ms, 0}, Step{5000ms, 0}, Step{9900ms, 0}, Step{10000ms, 1}, Step{12000ms, 1},
                        Step{21999ms, 1}, Step{22000ms, 2}}) {
    EXPECT_FALSE(m.admit(t0 + s.at)) << s.at.count();
    EXPECT_EQ(summaries(), s.summaries) << s.at.count();
  }
  // The transfer that ends an interval belongs to its summary: those at 0, 5000, 9900 and 10000 ms
  // make 4. The next interval starts with the transfer at 12000 ms, not at 10000 ms, so it ends at
  // 22000 ms with 3 counted.
  EXPECT_TRUE(log->contains(Level::Error, log_target::kDeviceCore,
                            "RX malformed transfers repeated: 4 more in 10 s (dumps left out)"));
  EXPECT_TRUE(log->contains(Level::Error, log_target::kDeviceCore,
                            "RX malformed transfers repeated: 3 more in 10 s (dumps left out)"));
  // A quiet link writes nothing; an interval over writes what is pending.
  m.flush(t0 + 100s);
  // The second summary emptied the count, so this flush had nothing to write even though much time
  // had passed.
  EXPECT_EQ(summaries(), 2u);
  EXPECT_FALSE(m.admit(t0 + 100s));
  // The transfer at 100 s opened a new interval, so a flush at 105 s is too early and one at 110 s
  // writes the summary.
  m.flush(t0 + 105s);
  EXPECT_EQ(summaries(), 2u);
  m.flush(t0 + 110s);
  EXPECT_EQ(summaries(), 3u);
}

TEST_F(HandLinkTest, FeedbackAndTargetsTravelAsPdoFrames) {
  std::array<std::int32_t, kJointCount> counts{};
  // Counts run from -5000 on joint 0 upwards in steps of 1000, so negative positions have to
  // survive the trip too.
  for (std::size_t k = 0; k < kJointCount; ++k) counts[k] = static_cast<std::int32_t>(k * 1000) - 5000;
  hand->set_positions(counts);
  hand->start_pdo_stream(kPdoReadPositions, 1ms);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(feedback_mutex);
    return feedback.size() >= 5;
  }));
  hand->stop_pdo_stream();
  {
    std::lock_guard lock(feedback_mutex);
    EXPECT_EQ(std::get<PdoFeedback::Positions>(feedback.back().data).counts, counts);
  }
  // Fault words as scripted, frame by frame, the last set staying.
  std::array<std::uint32_t, kJointCount> first{}, second{};
  first[3] = 0x1;
  second[3] = 0x3;
  second[19] = 0x80;
  hand->script_faults({first, second});
  hand->start_pdo_stream(kPdoReadPositionEffortFaults, 1ms);
  // Position frames of the first stream still queued come first.
  const auto records = [&] {
    // The vector may still hold plain position feedback from the first stream, so records are
    // picked by type. They are returned as a copy, which lets the caller read them without the
    // lock.
    std::lock_guard lock(feedback_mutex);
    std::vector<PdoFeedback::PositionEffortFaults> out;
    for (const auto& f : feedback) {
      if (const auto* r = std::get_if<PdoFeedback::PositionEffortFaults>(&f.data)) out.push_back(*r);
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return records().size() >= 3; }));
  hand->stop_pdo_stream();
  {
    const auto got = records();
    const auto& f0 = got[0];
    // The script holds two sets, so the third record shows that the second set stays in force
    // after the script has ended.
    const auto& f2 = got[2];
    EXPECT_EQ(f0.joints[3].faults, 0x1u);
    EXPECT_EQ(f2.joints[3].faults, 0x3u);
    EXPECT_EQ(f2.joints[19].faults, 0x80u);
    EXPECT_EQ(f2.joints[5].position, counts[5]);
  }

  JointAngles angles{};
  angles[1][0] = 1.0;
  ASSERT_TRUE(link->send_targets(angles, kPdoTargetMode).ok());
  // There is no wait here: the command has reached the hand by the time send_targets returns.
  ASSERT_EQ(hand->targets().size(), 1u);
  // The expected payload is built with the same conversion helpers, so this checks the transport
  // of the command and not the angle arithmetic.
  EXPECT_EQ(hand->targets()[0], encode_pdo_command(kPdoTargetMode, target_counts(angles)));
}

// Drops the last reference to a link from inside its own feedback callback. The link is then
// destroyed on its receive thread, which cannot join itself, so that thread has to finish alone
// and release the transport afterwards.
TEST(HandLinkLifetimeTest, LastReferenceDroppedOnTheReceiveThread) {
  auto hand = std::make_shared<FakeHand>();
  std::weak_ptr<FakeHand> watch = hand;
  std::mutex m;
  std::shared_ptr<HandLink> holder;
  std::atomic<bool> dropped{false};
  std::atomic<bool> named{false};
  auto started = HandLink::start(hand, [&](const PdoFeedback&) {
    named = kivo::rt::current_thread_name() == "kivo_hand_rx";
    std::shared_ptr<HandLink> last;
    {
      std::lock_guard lock(m);
      // Moving the reference out leaves the holder null, so later callbacks skip the drop. The
      // destruction itself happens after the lock is released.
      last = std::move(holder);
    }
    if (last) {
      last.reset();  // shuts the link down on its own receive thread
      dropped = true;
    }
  });
  ASSERT_TRUE(started.ok());
  {
    std::lock_guard lock(m);
    // Moving out of the result leaves the holder with the sole reference; a copy here would keep
    // the link alive past the callback.
    holder = std::move(*started);
  }
  hand->start_pdo_stream(kPdoReadPositions, 1ms);
  ASSERT_TRUE(wait_until([&] { return dropped.load(); }));
  EXPECT_TRUE(named.load());
  hand->stop_pdo_stream();
  // With the test's own reference gone, the weak pointer expires as soon as the link side lets go.
  hand.reset();
  // The receive thread ended by itself and let the transport go.
  EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
}

// 10,000 calls over distinct objects from many threads, PDO feedback at
// 1 kHz meanwhile: each call completes with its value.
TEST_F(HandLinkTest, ManyConcurrentCallsWithStreamingFeedback) {
  constexpr int kThreads = 50;
  constexpr int kCalls = 200;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) {
      // Every call has an object to itself: the index selects the thread and the subindex the
      // call. The values differ as well, since the call number stays below 1000.
      hand->set_object({static_cast<std::uint16_t>(0x6000 + t), static_cast<std::uint8_t>(i)},
                       SdoValue::U32(static_cast<std::uint32_t>(t * 1000 + i)));
    }
  }
  hand->start_pdo_stream(kPdoReadPositionEffortFaults, 1ms);
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const SdoKey key{static_cast<std::uint16_t>(0x6000 + t), static_cast<std::uint8_t>(i)};
        // Even calls read the preset 32-bit value. Odd calls write a 16-bit one, and the hand's
        // object is then compared, which is sound because no other call touches that key.
        if (i % 2 == 0) {
          const auto r = link->sdo_read(std::vector{key}, 30s);
          if (r.ok() && r->at(key) == SdoValue::U32(static_cast<std::uint32_t>(t * 1000 + i))) ++good;
        } else {
          const auto r = link->sdo_write(std::vector{SdoWrite{key, SdoValue::U16(static_cast<std::uint16_t>(i))}}, 30s);
          if (r.ok() && hand->object(key) == SdoValue::U16(static_cast<std::uint16_t>(i))) ++good;
        }
      }
    });
  }
  // The callers use the locals of this test by reference, so they must be joined before the totals
  // are read or the test returns.
  for (auto& c : callers) c.join();
  hand->stop_pdo_stream();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_GT(hand->pdo_frames_streamed(), 0u);
}

// A thread that cannot start fails the start: the thread already running is
// stopped and joined, and the link lets go of the transport.
TEST(HandLinkStartTest, AThreadThatCannotStartFailsTheStartAndReleasesTheTransport) {
  auto hand = std::make_shared<FakeHand>();
  std::vector<std::thread::id> started;
  std::atomic<int> finished{0};
  // Stands in for thread creation: the first body runs on a real thread, and the second request
  // throws the kind of error std::thread throws when the system has no thread to give.
  const HandLink::ThreadStarter second_fails = [&](std::function<void()> body) {
    if (!started.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread t([&finished, body = std::move(body)] {
      body();
      // Counted after the link's own body has returned, so the total tells how many link threads
      // ran to their end.
      ++finished;
    });
    started.push_back(t.get_id());
    return t;
  };
  auto link = HandLink::start(hand, {}, second_fails);
  ASSERT_FALSE(link.ok());
  ASSERT_TRUE(link.error().is<HandError::Internal>()) << link.error().to_string();
  EXPECT_NE(link.error().to_string().find("cannot start thread kivo_hand_sdo"), std::string::npos)
      << link.error().to_string();
  EXPECT_EQ(started.size(), 1u);
  // The count is already 1 when start returns, which shows that the thread was joined and not just
  // told to stop.
  EXPECT_EQ(finished.load(), 1);
  // The test holds the sole remaining reference, so neither the failed link nor its thread body
  // keeps the transport.
  EXPECT_EQ(hand.use_count(), 1);
}

}  // namespace
}  // namespace kivo_hand
