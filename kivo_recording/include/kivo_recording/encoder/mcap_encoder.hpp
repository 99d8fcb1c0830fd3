// McapEncoder: the recording's MCAP file and the writer over it. The recorder
// start lays the file out with it (channels, metadata), then hands it the
// queues and shared values of the running recording (attach); the encoder
// task (run) then owns it alone: it writes every current frame as one MCAP
// message, tracks the channels' timing and the sync window, publishes status
// and metrics, pauses and resumes, and on a stop drains the frame queue,
// finishes the file and answers with the summary. No lock guards it.
//
// Log times never decrease over the recording (the receive time, raised to
// the largest log time written so far); publish times are written as the
// frames carry them. Sequence numbers count the messages written, over all
// channels, from 0.
//
// Every MCAP channel gets a schema of its own, named after its topic, so the
// k-th registered channel has channel ID k and schema ID k even when channels
// share a schema text. The topic is the channel name when that starts with
// "/", else "/" and the name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_mcap/writer.hpp"
#include "kivo_recording/alert/alert_monitor.hpp"
#include "kivo_recording/alert/recording_status.hpp"
#include "kivo_recording/config/recording_config.hpp"
#include "kivo_recording/encoder/channel_tracker.hpp"
#include "kivo_recording/encoder/encoder_clock.hpp"
#include "kivo_recording/encoder/exit_finish.hpp"
#include "kivo_recording/encoder/recorded_frame.hpp"
#include "kivo_recording/encoder/recording_control.hpp"
#include "kivo_recording/error/recording_error.hpp"
#include "kivo_recording/sync/sync_window.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_rt/watch.hpp"

namespace kivo_recording {

// What the running recording hands the encoder: the receiving ends of the
// frame and control queues, the sending ends of the status and metrics
// channels, the pause state it shares with the channel recorders, the alert
// monitor and the channels' expected rates, IDs (in configuration order) and
// names.
struct EncoderLinks {
  kivo::rt::mpsc::Receiver<RecordedFrame> frames;
  kivo::rt::mpsc::Receiver<RecordingControl> control;
  kivo::rt::watch::Sender<RecordingStatus> status;
  kivo::rt::watch::Sender<RecordingMetrics> metrics;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<std::atomic<std::uint64_t>> pause_generation;
  AlertMonitor alert_monitor;
  std::unordered_map<std::uint16_t, std::uint32_t> expected_rates;
  std::vector<std::uint16_t> channel_ids;
  std::unordered_map<std::uint16_t, std::string> channel_names;
  std::shared_ptr<const EncoderClock> clock = system_encoder_clock();
  StallPolicy stall_policy = {};
  // Cancelled by the process exit: the task finishes the file as at a stop,
  // with nobody to answer.
  kivo::rt::CancellationToken exit_token = {};
  // Held to the task's end, so that the exit waits for it.
  std::shared_ptr<ExitTicket> exit_ticket = {};
};

// A chunk is closed once its first message is this old, at the next message
// or the 100 ms tick after: with the time to compress and write it, what was
// recorded is on disk about a second later at the latest.
inline constexpr std::chrono::milliseconds kChunkAgeLimit{900};

// The sync window's tolerance (its timeout is twice that).
inline constexpr double kSyncToleranceMs = 100.0;

class McapEncoder {
 public:
  // Starts the MCAP writer, through an 8 KiB write buffer, over a new
  // temporary file beside `path` (".{name}.{uuid}.tmp", held under its flock
  // while it is written); the finish renames it to `path`, so an existing
  // file there is replaced only by a finished recording. Refused before
  // anything is written (InvalidConfig naming the path): a path that is not
  // a regular file (a FIFO, socket, device or directory; a symbolic link is
  // replaced, not followed), and a path that another recording, of this
  // process or another, is writing. Unfinished recordings of ended
  // processes found in the directory are named in a warning.
  static kivo::Result<McapEncoder, RecordingError> create(const std::filesystem::path& path,
                                                          RecordingCompression compression, std::uint64_t chunk_size);
  // The same over a sink of the caller's (the tests' faulty sinks); `path`
  // is the file the sink writes, whose size the finish reports.
  static kivo::Result<McapEncoder, RecordingError> create_over(std::unique_ptr<kivo_mcap::ByteSink> sink,
                                                               const std::filesystem::path& path,
                                                               RecordingCompression compression,
                                                               std::uint64_t chunk_size);

  // Registers a schema (the topic as name, `schema_encoding`, `schema_text`)
  // and a channel with message encoding "json"; gives the channel ID.
  kivo::Result<std::uint16_t, RecordingError> register_channel(std::string_view name, std::string_view schema_encoding,
                                                               std::string_view schema_text);

  // One Metadata record (outside chunks).
  kivo::Result<kivo::Unit, RecordingError> write_metadata(std::string_view name,
                                                          const std::map<std::string, std::string>& metadata);

  // One Message record with the next sequence number; the count moves only
  // when the write succeeds.
  kivo::Result<kivo::Unit, RecordingError> write_message(std::uint16_t channel_id, std::uint64_t log_time_ns,
                                                         std::uint64_t publish_time_ns,
                                                         std::span<const std::uint8_t> data);
  // Finishes the file (summary, footer), closes it and reports its size and
  // the per-channel counts; the writer is spent afterwards.
  // The file is closed (flushed to stable storage) and renamed to the output
  // path; a failure keeps it under its temporary name.
  kivo::Result<FinishReport, RecordingError> finish();

  // Hands over the running recording's links and sets up the trackers, the
  // stall tracker (every channel of the expected-rate map registered) and
  // the sync window (one slot per channel ID, in order).
  void attach(EncoderLinks links);

  // The encoder task: ends after answering Stop, or once the control queue
  // is closed (the file is then finished without a summary).
  static kivo::rt::Task<void> run(McapEncoder encoder);

  // The steps after a message was written with `log_time_ns`: tracking, the
  // sync window and, unless `track_only` (the final drain), the stall check
  // with its metrics and the stale sync window.
  void after_write(std::uint16_t channel_id, std::uint64_t log_time_ns, bool track_only);
  void track_frame(std::uint16_t channel_id, std::uint64_t log_time_ns);
  void sync_frame(std::uint16_t channel_id, std::uint64_t log_time_ns);
  void flush_stale_sync_window(std::uint64_t now_ns);
  void record_sync_window(const SyncedWindow& window);
  // Every 100 ms: the stall check, and status and metrics when a channel
  // stalled or a second has passed since the last metrics.
  void on_tick(bool paused, MonoInstant started_at);
  // Closes the open chunk once it is older than kChunkAgeLimit.
  void close_old_chunk();
  void publish_metrics();
  void send_metrics();
  void publish_status(bool paused, MonoInstant started_at);
  SummaryStatistics summary_statistics(double duration_s) const;
  void discard_pending_frames();
  // The output failed for good: logged once, an alert, the error in the
  // status; no frame is written after it.
  void fail_output(const RecordingError& error);
  const std::optional<std::string>& output_error() const noexcept { return output_error_; }
  // Writes what is queued (unless paused), finishes the file and answers.
  void drain_and_finish(StopReply reply, MonoInstant started_at);

  McapEncoder(McapEncoder&&) noexcept;
  McapEncoder& operator=(McapEncoder&&) noexcept;
  // An encoder not finished finishes its file (errors ignored).
  ~McapEncoder();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The temporary file written until the finish (empty over a caller's sink).
  const std::filesystem::path& staged_path() const noexcept { return staged_; }
  std::uint64_t messages_written() const noexcept { return messages_written_; }
  std::uint64_t last_log_time_ns() const noexcept { return last_log_time_ns_; }
  kivo_mcap::Writer& writer() noexcept { return *writer_; }
  const ChannelTrackers& trackers() const noexcept { return trackers_; }
  const StallTracker& stall_tracker() const noexcept { return channel_tracker_; }
  std::uint64_t sync_windows() const noexcept { return sync_windows_; }
  std::uint64_t sync_windows_complete() const noexcept { return sync_windows_complete_; }
  std::uint64_t sync_offset_last_ns() const noexcept { return sync_offset_last_ns_; }
  std::uint64_t sync_offset_max_ns() const noexcept { return sync_offset_max_ns_; }

 private:
  McapEncoder(std::unique_ptr<kivo_mcap::Writer> writer, std::filesystem::path path);

  enum class FramePhase { Running, Draining };
  // Writes a current frame (not paused, of the current generation) and runs
  // the steps after it.
  void handle_frame(RecordedFrame frame, bool paused, FramePhase phase);
  void pause(MonoInstant started_at, bool& paused);
  void resume(MonoInstant started_at, bool& paused);

  std::unique_ptr<kivo_mcap::Writer> writer_;
  std::filesystem::path path_;
  std::uint64_t messages_written_ = 0;
  // The temporary file and a second descriptor of it that holds its flock
  // until it is renamed (-1 without).
  struct HeldFd {
    int fd = -1;
    HeldFd() = default;
    explicit HeldFd(int f) noexcept : fd(f) {}
    HeldFd(HeldFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    HeldFd& operator=(HeldFd&& o) noexcept;
    ~HeldFd() { reset(); }
    void reset() noexcept;
  };
  std::filesystem::path staged_;
  HeldFd staged_lock_;
  // Topics by channel ID, as registered.
  std::map<std::uint16_t, std::string> channel_topics_;

  std::unique_ptr<EncoderLinks> links_;
  MonoInstant started_at_{};
  std::optional<std::string> output_error_;
  std::uint64_t last_log_time_ns_ = 0;
  ChannelTrackers trackers_;
  StallTracker channel_tracker_{StallPolicy{}};
  MonoInstant last_metrics_at_{};
  std::unordered_map<std::uint16_t, std::uint16_t> sync_slots_;
  SyncWindow sync_window_{0, kSyncToleranceMs};
  std::uint64_t channel_count_ = 0;
  std::uint64_t sync_offset_last_ns_ = 0;
  unsigned __int128 sync_offset_sum_ns_ = 0;
  std::uint64_t sync_offset_max_ns_ = 0;
  std::uint64_t sync_windows_ = 0;
  std::uint64_t sync_windows_complete_ = 0;
};

// The MCAP topic of a channel name.
std::string mcap_topic(std::string_view channel_name);

}  // namespace kivo_recording
