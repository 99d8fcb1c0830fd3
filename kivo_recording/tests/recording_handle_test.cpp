// The recording handle: the stop event's duration, the shutdown's outcomes
// when channel tasks fail or panic and when the encoder panics or is gone,
// a second stop, commands beyond the control queue's room, and the discard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/recorder/channel_recorder.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/wait.hpp"
#include "recorder_rig.hpp"

namespace kivo_recording::testing {
namespace {

namespace fs = std::filesystem;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo::rt::Task;

// The conversion to whole milliseconds has to stay defined for values a plain cast to an unsigned
// integer cannot represent: NaN, negatives and anything past the 64-bit range would be undefined
// behaviour in C++.
TEST(StopDuration, SecondsToMillisecondsTruncatedAndSaturated) {
  struct Case {
    double seconds;
    std::uint64_t ms;
  };
  // Fractions are cut, not rounded: 1.0019 s is 1001.9 ms and gives 1001, and 0.0004 s is 0.4 ms
  // and gives 0. NaN and negatives become 0, while 1e30 and infinity stop at the largest 64-bit
  // value instead of wrapping.
  const Case cases[] = {{2.5, 2500},
                        {0.0004, 0},
                        {1.0019, 1001},
                        {std::nan(""), 0},
                        {-1.0, 0},
                        {1e30, std::numeric_limits<std::uint64_t>::max()},
                        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
                        {0.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(duration_ms_of(c.seconds), c.ms) << c.seconds;
}

// ---- a handle over tasks of the test's own ---------------------------------------------------

Task<ChannelTaskResult> channel_until_stopped(kivo::rt::CancellationToken token,
                                              std::shared_ptr<std::atomic<bool>> ended) {
  auto stopped = token.cancelled();
  co_await stopped;
  // The flag is set before the task completes, so whoever has joined the task is sure to read
  // true. Shared ownership keeps the flag alive for whichever of task and test lasts longer.
  ended->store(true);
  co_return kivo::Unit{};
}

// Ends at once, dropping the only receiver of the control queue.
Task<void> encoder_gone(kivo::rt::mpsc::Receiver<RecordingControl> control) {
  (void)control;
  co_return;
}

// Takes no receiver, so the test keeps the reading end of the control queue and can play the
// encoder itself. The task ends only when this token is cancelled.
Task<void> encoder_idle(kivo::rt::CancellationToken token) {
  auto stopped = token.cancelled();
  co_await stopped;
}

// Supplies the parts a RecordingHandle is built from, with the test choosing the encoder task. The
// receiver is either moved into that task or left in `control_rx` for the test to read. An
// instance serves a single `make`, because that call moves the sender out.
struct FakeRecording {
  explicit FakeRecording(const kivo::rt::Runtime& rt) : rt(rt) {
    auto [tx, rx] = kivo::rt::mpsc::channel<RecordingControl>(kControlQueueCapacity);
    control_tx.emplace(std::move(tx));
    control_rx.emplace(std::move(rx));
  }
  // A handle with `channels` channel tasks that end on the stop token.
  RecordingHandle make(std::size_t channels, kivo::rt::JoinHandle<void> encoder) {
    std::vector<ChannelTaskHandle> tasks;
    for (std::size_t i = 0; i < channels; ++i) {
      ended.push_back(std::make_shared<std::atomic<bool>>(false));
      // Each task waits on a child of `token`, so cancelling `token` ends them all.
      tasks.push_back(rt.spawn(channel_until_stopped(token.child_token(), ended.back())));
    }
    // The sending ends of both watch channels, and the monitor below, are locals that go when this
    // function returns. The handle keeps only the receivers and the alert sender, so status and
    // metrics stay at their default values.
    auto [status_tx, status_rx] = kivo::rt::watch::channel<RecordingStatus>(RecordingStatus{});
    auto [metrics_tx, metrics_rx] = kivo::rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
    auto [monitor, alerts] = AlertMonitor::with_default_rules();
    // The token is passed as a copy that shares its cancel state, which lets a test see through
    // `token` that the handle has cancelled it. The sender is moved out of its optional, which
    // stays engaged but must not be used again.
    return RecordingHandle(rt.handle(), std::move(*control_tx), std::move(status_rx), std::move(metrics_rx),
                           monitor.alert_sender(), token, std::move(tasks), std::move(encoder));
  }
  // Does not wait: it reads the flags as they are now, so it proves something only after an event
  // that should follow the end of the tasks. With no channels it returns true.
  bool all_channels_ended() const {
    for (const auto& e : ended)
      if (!e->load()) return false;
    return true;
  }

  // Held by reference, so the runtime must outlive this object.
  const kivo::rt::Runtime& rt;
  kivo::rt::CancellationToken token;
  std::optional<kivo::rt::mpsc::Sender<RecordingControl>> control_tx;
  std::optional<kivo::rt::mpsc::Receiver<RecordingControl>> control_rx;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;
};

TEST(RecordingHandleShutdown, AnEncoderGoneBeforeStopIsNotRecordingAfterEveryTaskEnded) {
  auto rt = recording_runtime();
  FakeRecording fake(rt);
  auto encoder = rt.spawn(encoder_gone(std::move(*fake.control_rx)));
  auto handle = fake.make(3, std::move(encoder));
  auto result = stop_on(rt, std::move(handle));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "not recording");
  // Read straight after the stop with no polling, so this holds only if the stop joined all three
  // channel tasks before it returned its error.
  EXPECT_TRUE(fake.all_channels_ended());
}

// Ten commands at once: eight wait in the queue, the others wait for room,
// and each is answered once the encoder takes it.
TEST(RecordingHandleShutdown, CommandsBeyondTheQueuesRoomWaitAndKeepTheirOrder) {
  auto rt = recording_runtime();
  FakeRecording fake(rt);
  kivo::rt::CancellationToken encoder_stop;
  auto handle = fake.make(1, rt.spawn(encoder_idle(encoder_stop)));
  auto& queue = *fake.control_rx;
  std::vector<kivo::rt::JoinHandle<ControlResult>> calls;
  for (std::size_t k = 0; k < 10; ++k) {
    calls.push_back(rt.spawn(k % 2 == 0 ? handle.pause() : handle.resume()));
    // Waiting for each command to arrive before spawning the next fixes the order of the first
    // eight; without it the runtime could run the spawned calls in any order. Commands 8 and 9
    // find the queue full, so there is no length to wait for.
    if (k < kControlQueueCapacity) {
      ASSERT_TRUE(kivo_testing::wait_until([&] { return queue.len() == k + 1; }));
    }
  }
  EXPECT_EQ(queue.len(), kControlQueueCapacity);
  // No reply has been sent so far, so neither call can be finished, whether it is already waiting
  // for room or has yet to run.
  EXPECT_FALSE(calls[8].is_finished() || calls[9].is_finished());

  std::vector<std::size_t> kinds;  // the variant index: 0 Pause, 1 Resume
  while (kinds.size() < 10) {
    // Taking a command frees one place, but the sender waiting for it may need a moment to fill
    // it, so the queue can be empty for a short time before all ten have come through.
    ASSERT_TRUE(kivo_testing::wait_until([&] { return queue.len() > 0; }));
    EXPECT_LE(queue.len(), kControlQueueCapacity);
    auto command = queue.try_recv();
    ASSERT_TRUE(command.ok());
    kinds.push_back(command.value().index());
    // Replying is what lets the spawned pause and resume calls finish. No Stop is sent until this
    // loop is over, so the excluded case does not occur here.
    std::visit(
        [](auto& c) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, recording_control::Stop>)
            (void)c.reply.send(ControlResult(kivo::Unit{}));
        },
        command.value());
  }
  // Only the first eight have a fixed order. The last two were spawned without a wait between them
  // and may arrive either way round, so they are covered by the count below: pauses come from k =
  // 0, 2, 4, 6 and 8, which makes five.
  EXPECT_EQ(std::vector<std::size_t>(kinds.begin(), kinds.begin() + 8),
            (std::vector<std::size_t>{0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 0u), 5);
  for (auto& call : calls) {
    auto answered = kivo::rt::wait_blocking(call);
    // The outer results tell whether the wait and the task went well; the innermost one is the
    // reply to the command itself.
    ASSERT_TRUE(answered.ok() && answered.value().ok());
    EXPECT_TRUE(answered.value().value().ok());
  }
  // The encoder goes without an answer to Stop.
  fake.control_rx.reset();
  // The idle encoder listens to this token and not to the handle's, so stopping the recording
  // alone would not end it.
  encoder_stop.cancel();
  auto result = stop_on(rt, std::move(handle));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "not recording");
}

TEST(RecordingHandleShutdown, CommandsToAnEncoderThatIsGoneAreNotRecording) {
  auto rt = recording_runtime();
  FakeRecording fake(rt);
  auto handle = fake.make(1, rt.spawn(encoder_gone(std::move(*fake.control_rx))));
  // The encoder task drops the receiver in its own time, and a pause sent before that may still
  // enter the queue. Sending a new pause until one is refused makes the next line independent of
  // that timing.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return !command_on(rt, handle.pause()).ok(); }));
  EXPECT_EQ(command_on(rt, handle.resume()).error().to_string(), "not recording");
}

// The discard cancels the stop token before it returns and leaves the rest
// to a task nobody waits for, whose failure is one log line.
TEST(RecordingHandleDiscard, CancelsAtOnceAndLogsAFailedCleanup) {
  auto rt = recording_runtime();
  ScopedCapture cap(Level::Error);
  FakeRecording fake(rt);
  { auto handle = fake.make(2, rt.spawn(encoder_gone(std::move(*fake.control_rx)))); }
  // Checked without polling, as the cancel must have happened by the time the handle's scope
  // closed.
  EXPECT_TRUE(fake.token.is_cancelled());
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    return cap->contains(Level::Error, log_target::kHandle, "Recording drop cleanup failed: not recording");
  }));
  // The flags are already set when the log line appears, so the cleanup waits for the channel
  // tasks before it reports its failure.
  EXPECT_TRUE(fake.all_channels_ended());
}

// ---- recordings with faulty parts ----------------------------------------------------------

class FaultyRecording : public ::testing::Test {
 protected:
  FaultyRecording() { tf_.add_device("G1"); }
  RecordingConfig four_channels() {
    return config_of({global_channel("tf0", "tf"), global_channel("tf1", "tf"), global_channel("tf2", "tf"),
                      global_channel("tf3", "tf")});
  }
  // Members are destroyed in reverse order, so the runtime and its background tasks go before the
  // directory object they write under.
  kivo_testing::TempDir dir_{"kivo_recording_faults_"};
  kivo::rt::Runtime rt_ = recording_runtime();
  GlobalTfHub tf_;
};

TEST_F(FaultyRecording, ChannelTasksOneAndThreeFailAndStopReturnsTheFirst) {
  ScopedCapture cap(Level::Error);
  RecorderSeams seams = tf_.seams();
  // The positions are task indexes counted from 0, while channel IDs count from 1: tasks 1 and 3
  // are channels 2 and 4.
  seams.wrap_receiver = replace_at<FailingReceiver>({1, 3});
  const fs::path path = dir_.path() / "failed.mcap";
  auto started = start_on(rt_, path, four_channels(), {}, seams);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  // Both failing channels give up before the stop, which then joins them in
  // task order.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    return cap->count_containing(Level::Error, log_target::kRecorder,
                                 "Stopping channel recorder after too many consecutive recv errors") == 2;
  }));
  auto result = stop_on(rt_, std::move(started).value());
  ASSERT_FALSE(result.ok());
  // Channel 2 is the first failure in task order, so its error is the one returned. The failure of
  // channel 4 shows up only in the log, which the loop below checks for both.
  const std::string failure = [](std::uint16_t channel_id) {
    return fmt::format(
        "channel recorder error: channel {} exceeded recv error threshold after 10 consecutive failures: encode error: "
        "scripted failure",
        channel_id);
  }(2);
  EXPECT_EQ(result.error().to_string(), failure);
  for (const auto& [index, id] : {std::pair{1, 2}, std::pair{3, 4}}) {
    EXPECT_EQ(cap->count_containing(
                  Level::Error, log_target::kHandle,
                  fmt::format("Channel recorder task reported a permanent failure task_index={} error=channel recorder "
                              "error: channel {} exceeded",
                              index, id)),
              1u);
  }
  // Failed channels do not keep the file from being finished: all four channels are declared and
  // the footer is there.
  const auto stream = read_valid(path);
  EXPECT_EQ(stream["channels"].size(), 4u);
  EXPECT_FALSE(stream["footer"].is_null());
}

TEST_F(FaultyRecording, AChannelTaskThatPanicsIsReportedWithTheJoinText) {
  ScopedCapture cap(Level::Warn);
  RecorderSeams seams = tf_.seams();
  seams.wrap_receiver = replace_at<ThrowingReceiver>({0});
  // The count of throws belongs to the class, not to an instance, so it is cleared before the
  // start; a count left over would end the wait below too early.
  ThrowingReceiver::reset();
  auto started = start_on(rt_, dir_.path() / "panic.mcap", four_channels(), {}, seams);
  ASSERT_TRUE(started.ok());
  // Without this wait the stop could end the task before its receiver has thrown.
  ASSERT_TRUE(kivo_testing::wait_until([] { return ThrowingReceiver::throws() > 0; }));
  auto result = stop_on(rt_, std::move(started).value());
  ASSERT_FALSE(result.ok());
  // The task number varies, hence a pattern. In the raw string each `\\"` matches a backslash
  // followed by a quote, since the join text shows the message's own quotes escaped.
  const std::string join = R"(task \d+ panicked with message "receiver \\"broke\\"")";
  EXPECT_TRUE(std::regex_match(result.error().to_string(),
                               std::regex("channel recorder error: channel task 0 panicked: " + join)))
      << result.error().to_string();
  bool warned = false;
  for (const auto& line : cap->lines()) {
    warned = warned || (line.level == Level::Warn && line.target == log_target::kHandle &&
                        std::regex_match(line.message, std::regex("Channel recorder task terminated with panic "
                                                                  "task_index=0 error=" +
                                                                  join)));
  }
  EXPECT_TRUE(warned);
}

// The encoder panics while finishing: that is the result, also when a
// channel failed before.
TEST_F(FaultyRecording, AnEncoderThatPanicsOutranksAChannelFailure) {
  for (const bool channel_fails : {false, true}) {
    auto fault = std::make_shared<SinkFault>();
    RecorderSeams seams = with_faulty_sink(tf_.seams(), fault);
    if (channel_fails) seams.wrap_receiver = replace_at<FailingReceiver>({0});
    // The flag is formatted as text, so the two passes write boomfalse.mcap and boomtrue.mcap.
    auto started = start_on(rt_, dir_.path() / fmt::format("boom{}.mcap", channel_fails), four_channels(), {}, seams);
    ASSERT_TRUE(started.ok());
    // Armed only after the start has succeeded, so the throw falls in the later work of the
    // encoder and not in opening the file.
    fault->mode = SinkFault::Mode::Throw;
    auto result = stop_on(rt_, std::move(started).value());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(std::regex_match(result.error().to_string(),
                                 std::regex(R"(encoder task panicked: task \d+ panicked with message "boom")")))
        << result.error().to_string();
    EXPECT_EQ(status_from_recording_error(result.error()), kivo_sdk::SdkStatus::ErrInternal);
  }
}

TEST_F(FaultyRecording, ASecondStopIsNotRecording) {
  auto started = start_on(rt_, dir_.path() / "twice.mcap", four_channels(), {}, tf_.seams());
  ASSERT_TRUE(started.ok());
  // Kept as a named local so that the same object can be handed to the stop twice.
  RecordingHandle handle = std::move(started).value();
  ASSERT_TRUE(stop_on(rt_, std::move(handle)).ok());
  auto again = stop_on(rt_, std::move(handle));  // NOLINT(bugprone-use-after-move): the stopped state
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "not recording");
}

// A recording discarded while it runs is finished in the background; when
// finishing fails, the only trace is the cleanup's log line.
TEST_F(FaultyRecording, ADiscardedRecordingIsFinishedInTheBackground) {
  for (const bool finish_fails : {false, true}) {
    // A capture per pass, so that each pass counts only its own lines.
    ScopedCapture cap(Level::Error);
    auto fault = std::make_shared<SinkFault>();
    const fs::path path = dir_.path() / fmt::format("dropped{}.mcap", finish_fails);
    auto started = start_on(rt_, path, four_channels(), {}, with_faulty_sink(tf_.seams(), fault));
    ASSERT_TRUE(started.ok());
    if (finish_fails) fault->mode = SinkFault::Mode::Fail;
    { RecordingHandle dropped = std::move(started).value(); }
    if (finish_fails) {
      ASSERT_TRUE(kivo_testing::wait_until([&] {
        return cap->count_containing(Level::Error, log_target::kHandle,
                                     "Recording drop cleanup failed: MCAP finish error: ") > 0;
      }));
      // The empty text matches any message, so this counts every error line of the handle: the
      // cleanup's line is the only one.
      EXPECT_EQ(cap->count_containing(Level::Error, log_target::kHandle, ""), 1u);
    } else {
      // Nothing can be joined after a discard, so the end is seen from outside: first the tf
      // subscription is released, then the closing magic, the last bytes of an MCAP file, is on
      // disk. Only then is the file complete enough to read.
      ASSERT_TRUE(kivo_testing::wait_until([&] { return !tf_.hub()->global_subscription("tf"); }));
      ASSERT_TRUE(kivo_testing::wait_until([&] { return ends_with_magic(path); }));
      EXPECT_EQ(read_valid(path)["channels"].size(), 4u);
      EXPECT_EQ(cap->count_containing(Level::Error, log_target::kHandle, ""), 0u);
    }
  }
}

}  // namespace
}  // namespace kivo_recording::testing
