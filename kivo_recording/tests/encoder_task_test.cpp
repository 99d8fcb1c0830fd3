/*
 * Drives the MCAP encoder through EncoderRig and checks what it answers, publishes, logs and
 * leaves on disk. The task tests queue frames and commands, then wait for an answer, a watch
 * channel or a log line, since the encoder works on another thread; its time moves only when a
 * test advances the rig's clock. After a stop the file is read back and compared with what was
 * sent. The EncoderMetricsTest cases leave the task unstarted and call the encoder's operations
 * from the test thread. Where logs are checked, the capture is made before the rig, so that it
 * outlives the task.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder_rig.hpp"
#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_recording {
namespace encoder_task_test {

using kivo::log::Level;
using testing::EncoderRig;
using testing::RigOptions;

// Nanoseconds in a millisecond; log and publish times are in nanoseconds.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::string_view kTarget = "kivo_recording::encoder";

struct Written {
  std::uint16_t channel_id;
  std::uint32_t sequence;
  std::uint64_t log_time;
  std::uint64_t publish_time;
  bool operator==(const Written&) const = default;
};

// Reads the messages back in file order. A reader that fails without a report gives an empty list,
// but the failed exit status still fails a test that expects no messages.
std::vector<Written> written(const std::filesystem::path& path) {
  const auto report = kivo_testing::read_mcap(path);
  EXPECT_EQ(report.exit_status, 0) << report.json.dump();
  std::vector<Written> out;
  if (report.json.is_null()) return out;
  for (const auto& m : report.json["stream"]["messages"]) {
    // The report holds the two times as strings, so they are parsed here and not read as numbers.
    out.push_back({m["channel_id"].get<std::uint16_t>(), m["sequence"].get<std::uint32_t>(),
                   std::stoull(m["log_time"].get<std::string>()), std::stoull(m["publish_time"].get<std::string>())});
  }
  return out;
}

TEST(EncoderTaskTest, SequencesCountSuccessfulWritesAndLogTimesNeverDecrease) {
  kivo::log::ScopedCapture capture(Level::Debug);
  EncoderRig rig;
  const auto a = rig.ids()[0];
  const auto b = rig.ids()[1];
  rig.send(99, 1000);  // no such channel: the write fails
  rig.send(a, 2000, 111);
  rig.send(b, 1500, 50);
  rig.send(a, 3000, 40);
  // Nothing has started the task yet, so all four frames are still queued when it meets the Stop.
  // That is why the failed write is reported as an error during the drain.
  const auto summary = rig.stop();
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  EXPECT_EQ(summary->messages_written, 3u);
  // One sequence counter serves the whole file, and the failed write to channel 99 uses no number.
  // The frame of b arrived at 1500, after one at 2000, so its log time is raised to 2000; publish
  // times stay as sent, even where they go backwards.
  EXPECT_EQ(written(rig.path()), (std::vector<Written>{{a, 0, 2000, 111}, {b, 1, 2000, 50}, {a, 2, 3000, 40}}));
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget,
                                      "failed to write message to channel 99 at log_time=1000: channel 99 is not "
                                      "registered"),
            1u);
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, "MCAP write error during drain: MCAP write error: "), 1u);
}

TEST(EncoderTaskTest, PauseAndResumeAnswerAlwaysAndActOnEdgesOnly) {
  kivo::log::ScopedCapture capture(Level::Info);
  EncoderRig rig;
  const auto a = rig.ids()[0];
  rig.start();
  ASSERT_TRUE(rig.resume().ok());  // while recording: nothing
  EXPECT_EQ(rig.generation(), 0u);
  // The clock stands still, so no periodic status can hide here: a change would have to come from
  // the resume.
  EXPECT_FALSE(*rig.status().has_changed());
  ASSERT_TRUE(rig.pause().ok());
  EXPECT_EQ(rig.generation(), 1u);
  EXPECT_TRUE(rig.paused());
  // borrow_and_update marks the status as seen, so the later has_changed() tells whether the
  // second pause published anything.
  EXPECT_TRUE(rig.status().borrow_and_update().paused);
  ASSERT_TRUE(rig.pause().ok());  // again: nothing
  EXPECT_EQ(rig.generation(), 1u);
  EXPECT_FALSE(*rig.status().has_changed());
  rig.send(a, 1000, {}, 1);  // received while paused, queued now
  ASSERT_TRUE(rig.resume().ok());
  EXPECT_EQ(rig.generation(), 2u);
  EXPECT_FALSE(rig.paused());
  EXPECT_FALSE(rig.status().borrow_and_update().paused);
  // The generation is 2 by now and this frame carries 1, so it is dropped although the recording
  // runs again.
  rig.send(a, 2000, {}, 1);  // received before the resume, queued after it
  // Takes the current generation, 2, and is the one frame of the three that is written. It gets
  // sequence 0, as dropped frames use no number.
  rig.send(a, 3000);
  const auto summary = rig.stop();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(written(rig.path()), (std::vector<Written>{{a, 0, 3000, 3000}}));
  EXPECT_EQ(capture->count_containing(Level::Info, kTarget, "recording paused"), 1u);
  EXPECT_EQ(capture->count_containing(Level::Info, kTarget, "recording resumed"), 1u);
}

TEST(EncoderTaskTest, APauseOvertakesAFullQueue) {
  EncoderRig rig;
  // Fills the queue to its last place; one more frame would fail in send().
  for (std::size_t i = 0; i < kFrameQueueCapacity; ++i) rig.send(rig.ids()[i % 2], 1000 + i);
  // Pause and Stop both wait in the control queue before the task runs. Nothing is written, so the
  // pause must act before the frames queued ahead of it, and the stop must then discard them.
  auto paused = rig.queue_pause();
  auto stop = rig.queue_stop();
  rig.start();
  ASSERT_TRUE(paused.blocking_recv().ok());
  const auto summary = stop.blocking_recv();
  // The outer ok() says that an answer came, the inner one that the stop succeeded. The task's end
  // is not awaited, so the file must be complete before the answer is sent.
  ASSERT_TRUE(summary.ok() && summary->ok());
  EXPECT_EQ((*summary)->messages_written, 0u);
  EXPECT_TRUE(written(rig.path()).empty());
}

TEST(EncoderTaskTest, StopWritesTheQueueUnlessPaused) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused);
    EncoderRig rig({.channels = {{"a"}, {"b"}, {"c"}}});
    if (paused) {
      ASSERT_TRUE(rig.pause().ok());
    }
    // After the pause these frames carry the current generation, so it is the paused state that
    // discards them and not an outdated generation. Without the pause the task has not started,
    // and all ten wait for the Stop.
    for (int i = 0; i < 10; ++i) rig.send(rig.ids()[1], 1000 + i);
    const auto summary = rig.stop();
    ASSERT_TRUE(summary.ok()) << summary.error().to_string();
    const std::uint64_t n = paused ? 0 : 10;
    EXPECT_EQ(summary->messages_written, n);
    EXPECT_EQ(summary->statistics.total_frames, n);
    // Channels without messages are listed too, and names given without a leading slash come back
    // with one.
    EXPECT_EQ(summary->channels, (std::vector<ChannelSummary>{{"/a", 0, 1}, {"/b", n, 2}, {"/c", 0, 3}}));
    EXPECT_EQ(written(rig.path()).size(), n);
    // The size must include what the finish appends, as it is compared with the finished file.
    EXPECT_EQ(summary->file_size_bytes, std::filesystem::file_size(rig.path()));
    EXPECT_EQ(summary->duration_s, summary->statistics.duration_s);
  }
}

TEST(EncoderTaskTest, DurationAndSyncStatisticsInTheSummary) {
  EncoderRig rig;
  const auto [a, b] = std::pair{rig.ids()[0], rig.ids()[1]};
  const std::uint64_t t0 = rig.clock().wall_ns();
  rig.start();
  rig.send(a, t0 + 1000 * kMs);
  rig.send(a, t0 + 1010 * kMs);
  rig.send(b, t0 + 1013 * kMs);
  // Both channels appear only once b's frame has been handled, so the task has taken its start
  // time. Advancing the clock earlier could shorten the measured duration.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return rig.metrics().borrow().channels.size() == 2; }));
  rig.clock().advance(std::chrono::milliseconds(2500));
  const auto summary = rig.stop();
  ASSERT_TRUE(summary.ok());
  const auto& s = summary->statistics;
  EXPECT_EQ(s.total_frames, 3u);
  EXPECT_EQ(s.total_drops, 0u);
  // The offset is measured from a's latest frame, 1013 - 1010 = 3 ms, and not from its first,
  // which would give 13.
  EXPECT_DOUBLE_EQ(s.sync_offset_mean_ms, 3.0);
  EXPECT_DOUBLE_EQ(s.sync_offset_max_ms, 3.0);
  EXPECT_EQ(s.sync_completeness, 1.0);
  // The duration follows the clock, advanced by 2.5 s, and not the log times, which span 13 ms.
  EXPECT_DOUBLE_EQ(summary->duration_s, 2.5);
  EXPECT_EQ(s.alerts_raised, 0u);
}

TEST(EncoderTaskTest, AClosedControlQueueFinishesTheFileWithoutSummary) {
  kivo::log::ScopedCapture capture(Level::Info);
  EncoderRig rig;
  rig.send(rig.ids()[0], 1000);
  rig.start();
  // Makes sure the frame has been handled before the queue closes, so the test does not depend on
  // whether closing drains the frames.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return rig.metrics().borrow().channels.size() == 1; }));
  rig.close_control();
  EXPECT_EQ(written(rig.path()).size(), 1u);
  const auto size = std::filesystem::file_size(rig.path());
  EXPECT_TRUE(capture->contains(
      Level::Info, kTarget,
      "MCAP recording finished: 1 frames, " + std::to_string(size) + " bytes at " + rig.path().string()));
}

TEST(EncoderTaskTest, ARemovedFileFailsTheStopWithTheSystemError) {
  kivo::log::ScopedCapture capture(Level::Error);
  EncoderRig rig;
  rig.send(rig.ids()[0], 1000);
  // The recording is written under a temporary name until the finish.
  EXPECT_FALSE(std::filesystem::exists(rig.path()));
  const auto staged = testing::staged_files(rig.path());
  ASSERT_EQ(staged.size(), 1u);
  // On a POSIX system an open file can still be written after its name is removed, so the failure
  // appears when the finish tries to rename it.
  std::filesystem::remove(staged[0]);
  const auto summary = rig.stop();
  ASSERT_FALSE(summary.ok());
  ASSERT_TRUE(summary.error().is<RecordingError::McapFinish>());
  EXPECT_EQ(summary.error().to_string(), "MCAP finish error: IO error: No such file or directory (os error 2)");
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, "failed to move the finished recording "), 1u);
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, "MCAP finish error: IO error: "), 1u);
}

TEST(EncoderTaskTest, AFailingOutputIsLoggedOnceAndFailsTheStop) {
  kivo::log::ScopedCapture capture(Level::Error);
  auto fault = std::make_shared<testing::SinkFault>();
  EncoderRig rig({.chunk_size = 64, .fault = fault});
  rig.start();
  // The sink fails a single call and then works again. That the stop still fails shows that the
  // encoder's output keeps its first error.
  fault->mode = testing::SinkFault::Mode::Fail;
  // Each message closes a chunk; the output fails for good at the first
  // failed write, and the message after a failed chunk reports it.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    rig.send(rig.ids()[0], 1000);
    return capture->count_containing(Level::Error, kTarget, "recording output failed") > 0;
  }));
  const auto summary = rig.stop();
  ASSERT_FALSE(summary.ok());
  ASSERT_TRUE(summary.error().is<RecordingError::McapFinish>());
  EXPECT_TRUE(summary.error().to_string().starts_with("MCAP finish error: MCAP write error: "))
      << summary.error().to_string();
  // Told once, when it happened.
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, ""), 1u);
}

TEST(EncoderTaskTest, AFullDiskIsAnAlertAndAStatusErrorAtOnceAndOneLogLine) {
  kivo::log::ScopedCapture capture(Level::Warn);
  EncoderRig rig({.chunk_size = 64});
  rig.start();
  // Every message closes its chunk, each written out at once: four reach
  // the file, the fifth write finds the disk full.
  kivo_testing::FaultyFileOps full(kivo_testing::FileCall::Write, 5, ENOSPC);
  // Declared after full, so it is destroyed first and the faulty operations are not left installed
  // once their object is gone.
  kivo_core::ScopedFileOps installed(full);
  const std::string text = "MCAP write error: failed to write MCAP output: No space left on device (os error 28)";
  // Log times of now: no channel looks stalled.
  std::uint64_t t = rig.clock().wall_ns();
  // Each poll sends one more frame, because the error shows only after enough chunks have gone
  // out. The clock does not move, so the status has to be published for the error itself and not
  // by the passing of a second.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    rig.send(rig.ids()[0], t++);
    return !rig.status().borrow().error.empty();
  }));
  EXPECT_EQ(rig.status().borrow().error, text);
  // Taken without waiting: the alert must already be in its channel when the status shows the
  // error.
  auto alert = rig.alerts().try_recv();
  ASSERT_TRUE(alert.ok());
  EXPECT_EQ(alert->metric, "output_error");
  EXPECT_EQ(alert->message, text);
  // Nothing more is written or logged; the stop reports the failure.
  const std::uint64_t written = rig.status().borrow().messages_written;
  for (int i = 0; i < 50; ++i) rig.send(rig.ids()[1], t++);
  const auto summary = rig.stop();
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().to_string(), "MCAP finish error: " + text);
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, ""), 1u);
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, "recording output failed, nothing more is written"), 1u);
  // What was written before stays readable, under its temporary name; the
  // output path was never touched.
  EXPECT_FALSE(std::filesystem::exists(rig.path()));
  const auto staged = testing::staged_files(rig.path());
  ASSERT_EQ(staged.size(), 1u);
  // The recording was not finished, so the reader is asked for the pass over the stream alone.
  const auto report = kivo_testing::read_mcap(staged[0], kivo_testing::McapPasses::Stream);
  ASSERT_EQ(report.exit_status, 0) << report.json.dump();
  EXPECT_GE(report.json["stream"]["messages"].size(), 1u);
  // A bound and not an equality, since the count may include messages whose chunk did not reach
  // the disk. Here written is the local count, which hides the function of that name.
  EXPECT_LE(report.json["stream"]["messages"].size(), written);
}

TEST(EncoderTaskTest, BeforeAnyMessageOnlyTheStatusIsPublished) {
  EncoderRig rig;
  EXPECT_EQ(rig.status().borrow(), RecordingStatus{});
  const auto m = rig.metrics().borrow();
  EXPECT_TRUE(m.channels.empty());
  EXPECT_EQ(m.frame_drop_rate, 0.0);
  EXPECT_EQ(m.sync_completeness, 1.0);
  EXPECT_EQ(m.timestamp_ns, 0u);
  ASSERT_TRUE(rig.resume().ok());  // answered: the task runs, its start taken
  for (int second = 1; second <= 3; ++second) {
    // One second at a time, with a wait in between, so each step has to produce a status of its
    // own with elapsed_s 1, 2 and 3.
    rig.clock().advance(std::chrono::seconds(1));
    ASSERT_TRUE(kivo_testing::wait_until([&] { return *rig.status().has_changed(); }));
    const auto s = rig.status().borrow_and_update();
    EXPECT_EQ(s.elapsed_s, second);
    EXPECT_EQ(s.messages_written, 0u);
    EXPECT_FALSE(s.paused);
  }
  EXPECT_FALSE(*rig.metrics().has_changed());
}

TEST(EncoderTaskTest, FirstMessageAndStallsPublishMetricsAtOnce) {
  // Both channels expect 100 Hz, but "never" gets no message. It must stay out of the metrics and
  // raise no stall alert.
  EncoderRig rig({.channels = {{"imu", 100}, {"never", 100}}});
  const auto a = rig.ids()[0];
  const std::uint64_t t0 = rig.clock().wall_ns();
  rig.start();
  rig.send(a, t0);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return *rig.metrics().has_changed(); }));
  auto m = rig.metrics().borrow_and_update();
  ASSERT_EQ(m.channels.size(), 1u);  // the silent channel has no entry
  EXPECT_EQ(m.channels[0].name, "imu");
  EXPECT_EQ(m.channels[0].ms_since_last_frame, 0u);
  EXPECT_FALSE(m.channels[0].stalled);
  EXPECT_EQ(m.timestamp_ns, t0);
  // 100 Hz stalls after more than 480 ms, seen on the next tick without the
  // second's wait: the clock moves less than a second. The stall's snapshot
  // comes with its alert.
  EXPECT_FALSE(rig.alerts().try_recv().ok());
  // One millisecond past the 480 ms limit, the smallest whole step that counts as a stall.
  rig.clock().advance(std::chrono::milliseconds(481));
  ASSERT_TRUE(kivo_testing::wait_until([&] { return *rig.metrics().has_changed(); }));
  m = rig.metrics().borrow_and_update();
  ASSERT_EQ(m.channels.size(), 1u);
  EXPECT_TRUE(m.channels[0].stalled);
  EXPECT_EQ(m.channels[0].ms_since_last_frame, 481u);
  EXPECT_TRUE(*rig.status().has_changed());
  auto alert = rig.alerts().try_recv();
  ASSERT_TRUE(alert.ok());
  EXPECT_EQ(alert->metric, "frame_drop_rate");
  // The rate is 1.0 although two channels are configured: the stalled one counts as a full loss,
  // and the one without messages does not dilute the mean.
  EXPECT_EQ(alert->message,
            "frame_drop_rate = 1.0000 exceeded threshold 0.0500: channel 'imu' stalled, no message for 481 ms");
  EXPECT_FALSE(rig.alerts().try_recv().ok());
  // The next message ends the stall, measured from its detection.
  rig.send(a, t0 + 731 * kMs);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return *rig.metrics().has_changed(); }));
  m = rig.metrics().borrow_and_update();
  EXPECT_FALSE(m.channels[0].stalled);
  // Runs from the detection at 481 ms to the new frame's log time at 731 ms, which gives 250.
  // Measured from the last frame before the stall it would be 731.
  EXPECT_EQ(m.channels[0].last_outage_ms, 250u);
}

// A message's own timestamp (a host's or a device's clock, far from the
// recording's) is only its publish time: the trackers go by the time it
// arrived, so the channel does not look silent or stalled.
TEST(EncoderTaskTest, ASourceClockFarFromTheRecordingsLeavesTheChannelsHealthy) {
  // One source time lies far below the rig's wall clock, which starts at 1.7e18 ns, and the other
  // far above it, so an age computed from either would be badly wrong.
  for (const std::uint64_t source_ns : {std::uint64_t{3'000'000'000}, std::uint64_t{4'102'444'800} * 1'000'000'000}) {
    SCOPED_TRACE(source_ns);
    EncoderRig rig({.channels = {{"imu", 100}}});
    const auto a = rig.ids()[0];
    const std::uint64_t t0 = rig.clock().wall_ns();
    rig.start();
    rig.send(a, t0, source_ns);
    ASSERT_TRUE(kivo_testing::wait_until([&] { return *rig.metrics().has_changed(); }));
    const auto m = rig.metrics().borrow_and_update();
    ASSERT_EQ(m.channels.size(), 1u);
    EXPECT_EQ(m.channels[0].ms_since_last_frame, 0u);
    EXPECT_FALSE(m.channels[0].stalled);
    // Within its stall timeout (480 ms at 100 Hz) the channel stays healthy,
    // however far its source's clock runs from the recording's.
    rig.clock().advance(std::chrono::milliseconds(470));
    rig.send(a, t0 + 470 * kMs, source_ns + 470 * kMs);
    const auto summary = rig.stop();
    ASSERT_TRUE(summary.ok()) << summary.error().to_string();
    EXPECT_EQ(summary->statistics.alerts_raised, 0u);
    EXPECT_FALSE(rig.alerts().try_recv().ok());
  }
}

TEST(EncoderTaskTest, AFailingStallCheckIsLoggedAndCountsAsNoStall) {
  kivo::log::ScopedCapture capture(Level::Error);
  // With this policy the stall check panics. The task has to survive that: the channel counts as
  // not stalled, and the later stop still succeeds.
  EncoderRig rig({.channels = {{"imu", 100}}, .stall_policy = {48.0, 6000, 5000}});
  rig.start();
  rig.send(rig.ids()[0], rig.clock().wall_ns());
  ASSERT_TRUE(kivo_testing::wait_until(
      [&] { return capture->contains(Level::Error, kTarget, "panic in channel_tracker.check_timeouts: Any { .. }"); }));
  EXPECT_FALSE(rig.metrics().borrow().channels.at(0).stalled);
  ASSERT_TRUE(rig.stop().ok());
}

// The encoder's operations on their own, before its task runs.

TEST(EncoderMetricsTest, SnapshotMeansDropRatesAndTakesTheLargestJitter) {
  struct Case {
    std::vector<std::vector<std::uint64_t>> log_times_ms;  // per channel
    double drop_rate;
    // Serves two purposes: a negative value skips the jitter check and means the times are in
    // milliseconds, a positive one is compared and means tenths, so that 97 stands for 9.7 ms.
    double jitter_us;
  };
  // Channel 1 expects 100 Hz: a 1001 ms gap after the first second is one
  // drop in 10 frames. Intervals 9.7/10.3 ms and 3/17 ms give jitters 300
  // and 7000 us.
  const Case cases[] = {
      {{{0, 1001, 1011, 1021, 1031, 1041, 1051, 1061, 1071, 1081}, {0, 10, 20}}, 0.05, -1},
      {{{0, 97, 200}, {0, 30, 200}}, 0.0, 7000.0},
  };
  for (const auto& c : cases) {
    EncoderRig rig({.channels = {{"a", 100}, {"b", 0}}});
    const std::uint64_t t0 = rig.clock().wall_ns();
    auto& e = rig.encoder();
    for (std::size_t ch = 0; ch < c.log_times_ms.size(); ++ch) {
      for (const auto ms : c.log_times_ms[ch]) {
        // tenths of a millisecond in the second case
        const std::uint64_t t = c.jitter_us > 0 ? t0 + ms * kMs / 10 : t0 + ms * kMs;
        e.track_frame(rig.ids()[ch], t);
      }
    }
    e.send_metrics();
    const auto m = rig.metrics().borrow();
    ASSERT_EQ(m.channels.size(), 2u);
    // In the first case the channels have rates 1/10 and 0, whose mean is 0.05.
    EXPECT_DOUBLE_EQ(m.frame_drop_rate, c.drop_rate);
    if (c.jitter_us > 0) {
      // Intervals of 3 and 17 ms each lie 7 ms from their mean of 10, which makes 7000 us. The
      // larger jitter is published, not the mean of 300 and 7000.
      EXPECT_NEAR(m.frame_jitter_us, c.jitter_us, 1e-9);
    }
    EXPECT_EQ(m.sync_completeness, 1.0);
    EXPECT_EQ(m.sync_offset_ms, 0.0);
    const auto s = e.summary_statistics(1.5);
    EXPECT_DOUBLE_EQ(s.frame_drop_rate, c.drop_rate);
    // Frames were tracked but no sync window was opened, which counts as complete. With no tracker
    // at all the same call gives 0.0, as the next test shows.
    EXPECT_EQ(s.sync_completeness, 1.0);
  }
}

TEST(EncoderMetricsTest, StaleSyncWindowsAreIncomplete) {
  EncoderRig rig;
  auto& e = rig.encoder();
  const auto a = rig.ids()[0];
  const std::uint64_t t = 5000 * kMs;
  EXPECT_EQ(e.summary_statistics(0).sync_completeness, 0.0);  // no tracker, no window
  e.sync_frame(a, t);
  // A window exactly 200 ms old is still open; the limit is passed one nanosecond later.
  e.flush_stale_sync_window(t + 200 * kMs);
  EXPECT_EQ(e.sync_windows(), 0u);
  // The flush time lies before the frame's. A plain unsigned subtraction would wrap to a huge age
  // and close the window, so this case must count as not stale.
  e.flush_stale_sync_window(t - 1);  // a log time in the future
  EXPECT_EQ(e.sync_windows(), 0u);
  e.flush_stale_sync_window(t + 200 * kMs + 1);
  EXPECT_EQ(e.sync_windows(), 1u);
  EXPECT_EQ(e.sync_windows_complete(), 0u);
  e.sync_frame(a, t + 300 * kMs);
  // Both channels are now in the window, which closes complete with an offset of 312 - 300 = 12
  // ms.
  e.sync_frame(rig.ids()[1], t + 312 * kMs);
  EXPECT_EQ(e.sync_windows(), 2u);
  EXPECT_EQ(e.sync_windows_complete(), 1u);
  EXPECT_EQ(e.sync_offset_last_ns(), 12 * kMs);
  e.sync_frame(77, t);  // not a recorded channel
  EXPECT_EQ(e.sync_windows(), 2u);
  e.track_frame(a, t);
  e.send_metrics();
  // One of the two windows was complete, so 1 / 2 = 0.5.
  EXPECT_EQ(rig.metrics().borrow().sync_completeness, 0.5);
  EXPECT_EQ(rig.metrics().borrow().sync_offset_ms, 12.0);
  const auto s = e.summary_statistics(0);
  // The incomplete window enters the mean with offset 0: (0 + 12) / 2 = 6.
  EXPECT_DOUBLE_EQ(s.sync_offset_mean_ms, 6.0);
  EXPECT_DOUBLE_EQ(s.sync_offset_max_ms, 12.0);
}

TEST(EncoderMetricsTest, AlertsWithoutWatcherAreCounted) {
  kivo::log::ScopedCapture capture(Level::Warn);
  EncoderRig rig({.watch_alerts = false});
  auto& e = rig.encoder();
  const std::uint64_t t0 = rig.clock().wall_ns();
  // 300 ms apart: jitter stays 0, offsets of the sync windows 300 ms.
  for (int i = 0; i < 12; ++i) {
    // The channels take turns, so each gets a frame every 600 ms while its neighbour's lies 300 ms
    // away.
    e.track_frame(rig.ids()[i % 2], t0 + static_cast<std::uint64_t>(i) * 300 * kMs);
    e.sync_frame(rig.ids()[i % 2], t0 + static_cast<std::uint64_t>(i) * 300 * kMs);
    rig.clock().advance(std::chrono::milliseconds(300));
    e.send_metrics();
  }
  // Twelve snapshots raise a single alert. It is counted although its delivery fails, and that
  // failure is logged once.
  EXPECT_EQ(e.summary_statistics(0).alerts_raised, 1u);
  EXPECT_EQ(capture->count_containing(Level::Warn, "kivo_recording::alert",
                                      "Failed to send recording alert: no active receivers (channel closed)"),
            1u);
}

}  // namespace encoder_task_test
}  // namespace kivo_recording
