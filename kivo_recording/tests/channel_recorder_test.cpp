// The channel recorder over a scripted receiver and over fed subscriptions:
// frames and their times, the consecutive-error count and its threshold,
// the stop token during a pending receive, pause and pause edges, and the
// full and closed frame queue.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/recorder/channel_recorder.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/wait.hpp"
#include "receiver_rig.hpp"

namespace kivo_recording::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using schema_dispatch::kPayloadOps;

// What the scripted receiver yields, one item per receive; Hold stays pending.
struct Script {
  enum class Kind { Message, Error, End, Hold } kind = Kind::Message;
  // The payload of a Message, or the error text of an Error.
  std::string json;
  // The source time in nanoseconds; without one the recorder uses the receive time as the publish
  // time.
  std::optional<std::uint64_t> stamp;
  // Run when the item is handed out (to move the pause state meanwhile).
  std::function<void()> before;
};

Script msg(std::string json, std::optional<std::uint64_t> stamp = std::nullopt, std::function<void()> before = {}) {
  return {Script::Kind::Message, std::move(json), stamp, std::move(before)};
}
Script fail(std::string text) { return {Script::Kind::Error, std::move(text), std::nullopt, {}}; }

// Shared by the test and the receiver, so the counts and the remaining items can still be read
// after the recorder has destroyed its receiver. The mutex guards items during a poll; the atomics
// can be watched from the test thread while the recorder runs.
struct ScriptState {
  std::mutex m;
  std::deque<Script> items;
  std::atomic<int> drains{0};
  std::atomic<int> holds{0};  // polls of a held receive
  std::atomic<bool> destroyed{false};
};

class ScriptedReceiver final : public schema_dispatch::TypedReceiver {
 public:
  explicit ScriptedReceiver(std::shared_ptr<ScriptState> st) : st_(std::move(st)) {}
  // Lets a test check that the recorder has let go of its receiver by the time it ends.
  ~ScriptedReceiver() override { st_->destroyed = true; }

  class Step final : public schema_dispatch::ReceiveStep {
   public:
    explicit Step(std::shared_ptr<ScriptState> st) : st_(std::move(st)) {}
    std::optional<ReceiveOutcome> poll(kivo::rt::Context&) override {
      Script s;
      {
        std::lock_guard l(st_->m);
        // A script that has run out reads as the end of the stream, so a recorder over a script
        // without Hold ends by itself.
        if (st_->items.empty()) {
          s.kind = Script::Kind::End;
        } else {
          s = st_->items.front();
          // A Hold stays at the front, so every later poll finds it again and the receive stays
          // pending.
          if (s.kind != Script::Kind::Hold) st_->items.pop_front();
        }
      }
      // Called with the mutex released, after the item is taken and before its outcome is
      // returned. To the recorder, the pause state thus changes while a receive is under way.
      if (s.before) s.before();
      switch (s.kind) {
        case Script::Kind::Message: return ReceivedMessage{{s.json.begin(), s.json.end()}, s.stamp};
        case Script::Kind::Error: return RecordingError(RecordingError::Encode{s.json});
        case Script::Kind::End: return EndOfStream{};
        // The context is not used, so nothing here wakes the task again; the recorder gets on only
        // through something else, such as its stop token. The count tells the test that the
        // receive has become pending.
        case Script::Kind::Hold: ++st_->holds; return std::nullopt;
      }
      return std::nullopt;
    }

   private:
    std::shared_ptr<ScriptState> st_;
  };

  schema_dispatch::ReceiveFuture recv() override { return schema_dispatch::ReceiveFuture(std::make_unique<Step>(st_)); }
  // Only counts the call and leaves the script alone, so the items after a pause edge are still
  // received.
  void drain() override { ++st_->drains; }

 private:
  std::shared_ptr<ScriptState> st_;
};

// Keeps the test's side of what a recorder is given: pause flag, generation, stop token and the
// reading end of the frame queue. inputs() replaces frames, so use a rig for one recorder at a
// time.
struct Rig {
  std::shared_ptr<ScriptState> script = std::make_shared<ScriptState>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  kivo::rt::CancellationToken stop;
  // Empty until inputs() has made the queue; resetting it closes the queue from the reading side.
  std::optional<kivo::rt::mpsc::Receiver<RecordedFrame>> frames;

  ChannelRecorderInputs inputs(schema_dispatch::TypedReceiverPtr receiver, std::uint16_t channel,
                               std::size_t capacity = 64) {
    auto [tx, rx] = kivo::rt::mpsc::channel<RecordedFrame>(capacity);
    frames.emplace(std::move(rx));
    // The generation of this moment is passed as the one at spawn, so a test that moves it later
    // shows the recorder an edge. The recorder gets a child token, which rig.stop.cancel()
    // reaches.
    return ChannelRecorderInputs{std::move(receiver), std::move(tx),      paused, generation,
                                 generation->load(),  stop.child_token(), channel};
  }
  ChannelRecorderInputs scripted(std::vector<Script> items, std::uint16_t channel = 3, std::size_t capacity = 64) {
    for (auto& s : items) script->items.push_back(std::move(s));
    return inputs(std::make_unique<ScriptedReceiver>(script), channel, capacity);
  }
  std::vector<RecordedFrame> taken() {
    std::vector<RecordedFrame> out;
    for (;;) {
      auto got = frames->try_recv();
      if (!got.ok()) return out;
      out.push_back(std::move(got).value());
    }
  }
};

// Runs the recorder on the calling thread until it ends, so the input must end by itself or
// already be stopped; a Hold would block the test. The result returned is the recorder's own,
// while a failure to run it is caught by the expectation.
kivo::Result<kivo::Unit, RecordingError> run_to_end(ChannelRecorderInputs in) {
  auto rt = kivo::rt::Runtime::current_thread("rec-test").value();
  auto done = rt.block_on(ChannelRecorder::run(std::move(in)));
  EXPECT_TRUE(done.ok());
  return std::move(done).value();
}

std::vector<std::string> messages(const kivo::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.lines()) {
    // Lines of other log targets are left out, so that tests can compare the whole list exactly.
    if (l.target == log_target::kRecorder) out.push_back(l.message);
  }
  return out;
}

TEST(ChannelRecorder, FramesCarryTheirTimesAndGeneration) {
  Rig rig;
  // Set before scripted() reads it, so the recorder starts at generation 4 and sees no edge; hence
  // no drain at the end of the test.
  rig.generation->store(4);
  const std::uint64_t before = wall_clock_ns();
  ScopedCapture cap(Level::Debug);
  ASSERT_TRUE(run_to_end(rig.scripted({msg("{\"a\":1}", 1234000), msg("[1]")}, 5)).ok());
  const auto frames = rig.taken();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(text_of(frames[0].payload), "{\"a\":1}");
  EXPECT_EQ(frames[0].publish_time_ns, 1234000u);
  EXPECT_GE(frames[0].receive_time_ns, before);
  // The second message has no source time, so both times are the receive time.
  EXPECT_EQ(frames[1].publish_time_ns, frames[1].receive_time_ns);
  for (const auto& f : frames) {
    EXPECT_EQ(f.channel_id, 5u);
    EXPECT_EQ(f.generation, 4u);
  }
  EXPECT_EQ(messages(cap.sink()), std::vector<std::string>{"Channel subscription ended channel_id=5"});
  EXPECT_TRUE(rig.script->destroyed);
  EXPECT_EQ(rig.script->drains.load(), 0);
}

TEST(ChannelRecorder, TheTenthErrorInARowEndsTheChannel) {
  Rig rig;
  std::vector<Script> items;
  // Two more errors than the limit. That they are still in the script at the end shows that the
  // recorder stopped reading at the tenth.
  for (int i = 1; i <= 12; ++i) items.push_back(fail("bad " + std::to_string(i)));
  ScopedCapture cap(Level::Debug);
  const auto done = run_to_end(rig.scripted(std::move(items), 3));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), RecordingError(RecordingError::ChannelRecorderFailed{
                              "channel 3 exceeded recv error threshold after 10 consecutive failures: "
                              "encode error: bad 10"}));
  // The tenth error is logged like the nine before it, followed by the line about stopping, which
  // makes eleven lines.
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back(
        fmt::format("Subscription recv error channel_id=3 error=encode error: bad {} consecutive_errors={}", i, i));
  }
  expected.push_back(
      "Stopping channel recorder after too many consecutive recv errors channel_id=3 error=encode error: bad 10 "
      "consecutive_errors=10");
  EXPECT_EQ(messages(cap.sink()), expected);
  EXPECT_EQ(rig.script->items.size(), 2u);
}

TEST(ChannelRecorder, AMessageResetsTheErrorCount) {
  Rig rig;
  std::vector<Script> items;
  // Nine errors, one short of the limit, on either side of a good message. All 18 are logged, but
  // a count that was not reset would stop the channel at the first error after the message.
  for (int i = 0; i < 9; ++i) items.push_back(fail("x"));
  items.push_back(msg("1"));
  for (int i = 0; i < 9; ++i) items.push_back(fail("x"));
  ScopedCapture cap(Level::Error);
  EXPECT_TRUE(run_to_end(rig.scripted(std::move(items))).ok());
  EXPECT_EQ(rig.taken().size(), 1u);
  EXPECT_EQ(cap->count_containing(Level::Error, log_target::kRecorder, "Subscription recv error"), 18u);
  EXPECT_EQ(cap->count_containing(Level::Error, log_target::kRecorder, "Stopping"), 0u);
}

// A little-endian resource read as JointState: every message an error, the
// channel given up at the tenth.
TEST(ChannelRecorder, AnUndecodableChannelStopsAtTheTenthMessage) {
  Rig rig;
  auto fed = subscription_fed(kPayloadOps<kivo_core::schemas::JointState>, 16, 2);
  // Here the errors come from the real decoder, not from a script. The sender stays alive during
  // the run, so the channel ends through the error limit and not through the end of the stream.
  for (int i = 0; i < 12; ++i) fed.send(shared({1, 2, 3}));
  ScopedCapture cap(Level::Error);
  const auto done = run_to_end(rig.inputs(std::move(fed.rx), 7));
  ASSERT_FALSE(done.ok());
  const std::string text = done.error().to_string();
  // rfind from position 0 tests for a prefix; the decoder's own detail after it is left open.
  EXPECT_EQ(text.rfind("channel recorder error: channel 7 exceeded recv error threshold after 10 consecutive "
                       "failures: encode error: Deserialization error: Failed to deserialize "
                       "kivo_core::schemas::generated::joint_state::JointState from LE bytes: ",
                       0),
            0u)
      << text;
}

TEST(ChannelRecorder, StopDuringAPendingReceive) {
  Rig rig;
  auto in = rig.scripted({msg("1"), Script{Script::Kind::Hold}});
  // The recorder needs its own thread here, because the test thread has to cancel it while the
  // receive is pending.
  auto rt = kivo::rt::Runtime::multi_thread({.thread_name = "rec-test", .worker_threads = 1}).value();
  ScopedCapture cap(Level::Debug);
  auto task = rt.spawn(ChannelRecorder::run(std::move(in)));
  // The stop must come after the recorder has polled the Hold. Cancelled earlier, it could end
  // before its first receive, which yields no frame and no "Stop requested" line, as the next test
  // shows.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return rig.script->holds.load() > 0; }));
  rig.stop.cancel();
  auto done = kivo::rt::wait_blocking(task);
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done.value().ok());
  // The innermost result is the recorder's own: a requested stop is a success, not an error.
  EXPECT_TRUE(done.value().value().ok());
  EXPECT_EQ(messages(cap.sink()), (std::vector<std::string>{"Stop requested, canceling channel recorder channel_id=3",
                                                            "Channel subscription ended channel_id=3"}));
  EXPECT_EQ(rig.taken().size(), 1u);
  EXPECT_TRUE(rig.script->destroyed);
}

TEST(ChannelRecorder, AStopBeforeTheFirstReceiveReceivesNothing) {
  Rig rig;
  // Cancelled before inputs() makes the child token, so the recorder finds it cancelled from the
  // start and leaves the scripted message unread.
  rig.stop.cancel();
  ScopedCapture cap(Level::Debug);
  EXPECT_TRUE(run_to_end(rig.scripted({msg("1")})).ok());
  EXPECT_TRUE(rig.taken().empty());
  EXPECT_EQ(messages(cap.sink()), std::vector<std::string>{"Channel subscription ended channel_id=3"});
}

TEST(ChannelRecorder, PausedAndPauseEdges) {
  Rig rig;
  // Moves the generation and leaves the flag false, so message 2 can be dropped only because the
  // generation changed during its receive.
  auto edge = [g = rig.generation] { g->fetch_add(1); };
  auto pause = [p = rig.paused, g = rig.generation] {
    p->store(true);
    g->fetch_add(1);
  };
  auto resume = [p = rig.paused, g = rig.generation] {
    p->store(false);
    g->fetch_add(1);
  };
  // kept; across an edge (dropped, drain); paused (dropped, drain once);
  // across the resume (dropped, drain); kept.
  EXPECT_TRUE(run_to_end(rig.scripted({msg("1"), msg("2", std::nullopt, edge), msg("3", std::nullopt, pause), msg("4"),
                                       msg("5", std::nullopt, resume), msg("6")}))
                  .ok());
  const auto frames = rig.taken();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(text_of(frames[0].payload), "1");
  EXPECT_EQ(frames[0].generation, 0u);
  EXPECT_EQ(text_of(frames[1].payload), "6");
  EXPECT_EQ(frames[1].generation, 3u);
  // Four messages are dropped with only three drains: 3 and 4 belong to the same pause and share
  // one.
  EXPECT_EQ(rig.script->drains.load(), 3);
}

// The pause edge drains the real receiver's backlog before the next receive.
TEST(ChannelRecorder, APauseEdgeDrainsTheBacklog) {
  Rig rig;
  auto fed = subscription_fed(kPayloadOps<std::uint32_t>, 64);
  for (std::uint32_t i = 0; i < 10; ++i) fed.send(postcard_of(i));
  rig.generation->store(1);  // moved since spawn
  auto in = rig.inputs(std::move(fed.rx), 2);
  // inputs() has just taken 1 as the generation at spawn; setting it back to 0 creates the edge
  // that the recorder has to notice before its first receive.
  in.generation_at_spawn = 0;
  { auto gone = std::move(fed.tx); }
  // With the sender gone, the receiver comes to its end once the backlog is used up, so the run
  // finishes.
  EXPECT_TRUE(run_to_end(std::move(in)).ok());
  EXPECT_TRUE(rig.taken().empty());
}

TEST(ChannelRecorder, AFullFrameQueueDropsEachFrameItCannotTake) {
  Rig rig;
  ScopedCapture cap(Level::Warn);
  // The queue holds one frame and nobody reads it during the run. Message 1 fills it and 2, 3 and
  // 4 are dropped with a warning each, yet the channel goes on to its normal end.
  EXPECT_TRUE(run_to_end(rig.scripted({msg("1"), msg("2"), msg("3"), msg("4")}, 9, 1)).ok());
  EXPECT_EQ(rig.taken().size(), 1u);
  EXPECT_EQ(cap->count_containing(Level::Warn, log_target::kRecorder, "FrameBuffer full, frame dropped channel_id=9"),
            3u);
}

TEST(ChannelRecorder, AClosedFrameQueueEndsTheChannel) {
  Rig rig;
  auto in = rig.scripted({msg("1"), msg("2")});
  // Drops the reading end before the recorder starts, so its first send finds the queue closed.
  rig.frames.reset();
  ScopedCapture cap(Level::Debug);
  EXPECT_TRUE(run_to_end(std::move(in)).ok());
  EXPECT_EQ(messages(cap.sink()),
            (std::vector<std::string>{"Frame channel closed, stopping channel recorder channel_id=3",
                                      "Channel subscription ended channel_id=3"}));
  // Message 1 was used up in finding the queue closed; message 2 is still there, so the recorder
  // did not receive again.
  EXPECT_EQ(rig.script->items.size(), 1u);
}

}  // namespace
}  // namespace kivo_recording::testing
