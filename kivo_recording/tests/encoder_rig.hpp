// A running encoder task over a temporary MCAP file, driven from the test
// thread through its frame and control queues, with a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faulty_sink.hpp"
#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/watch.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_recording::testing {

// Time stands still until the test moves it. Both readings are atomic because the test thread
// changes them while the encoder task reads them on a runtime thread. set_wall moves the wall time
// alone, so the two can drift apart.
class FakeClock final : public EncoderClock {
 public:
  std::uint64_t wall_ns() const override { return wall_.load(); }
  MonoInstant mono() const override { return MonoInstant(std::chrono::nanoseconds(mono_.load())); }
  void set_wall(std::uint64_t ns) { wall_.store(ns); }
  // The two additions are separate steps, so a reader in between can see the monotonic time moved
  // and the wall time not yet. A negative duration moves both back: -1 casts to 2^64 - 1, and
  // adding that wraps the wall time to one nanosecond less.
  void advance(std::chrono::nanoseconds d) {
    mono_.fetch_add(d.count());
    wall_.fetch_add(static_cast<std::uint64_t>(d.count()));
  }

 private:
  std::atomic<std::uint64_t> wall_{1'700'000'000'000'000'000};
  std::atomic<std::int64_t> mono_{1'000'000'000'000};
};

struct RigChannel {
  std::string name;
  std::uint32_t expected_rate_hz = 0;
};

// The tests fill this with designated initializers, which must follow the order of the fields, so
// reordering them can break the tests' build.
struct RigOptions {
  std::vector<RigChannel> channels = {{"SN1/imu"}, {"SN1/tactile"}};
  RecordingCompression compression = RecordingCompression::Lz4;
  std::uint64_t chunk_size = kDefaultChunkSize;
  std::optional<std::filesystem::path> path;  // a file of its own by default
  StallPolicy stall_policy = {};
  // When false, the alert receiver ends with the rig's constructor and alerts are raised with
  // nobody listening.
  bool watch_alerts = true;
  // Writes through a FaultySink armed by this.
  std::shared_ptr<SinkFault> fault;
};

// The temporary files of a recording of `target` beside it (".{name}.*.tmp"),
// which the finish renames to `target`.
inline std::vector<std::filesystem::path> staged_files(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> out;
  // For rec.mcap the prefix is ".rec.mcap."; its last dot keeps out the files of a neighbour such
  // as rec.mcap2.
  const std::string prefix = "." + target.filename().string() + ".";
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) out.push_back(e.path());
  }
  return out;
}

// The encoder waits in encoder_ until start() moves it into the task; up to then a test may call
// it directly, or queue frames and commands for it to find. pause(), resume() and stop() start the
// task themselves if nothing has yet. After the start, encoder() refers to a moved-from object.
class EncoderRig {
 public:
  using SummaryResult = kivo::Result<RecordingSummary, RecordingError>;

  explicit EncoderRig(RigOptions options = {})
      : clock_(std::make_shared<FakeClock>()),
        path_(options.path.value_or(dir_ / "rec.mcap")),
        rt_(kivo::rt::Runtime::multi_thread({.thread_name = "encoder-test", .worker_threads = 2}).value()) {
    auto encoder =
        options.fault
            ? McapEncoder::create_over(
                  std::make_unique<FaultySink>(std::move(kivo_mcap::FileSink::create(path_)).value(), options.fault),
                  path_, options.compression, options.chunk_size)
            : McapEncoder::create(path_, options.compression, options.chunk_size);
    EXPECT_TRUE(encoder.ok()) << encoder.error().to_string();
    auto [frame_tx, frame_rx] = kivo::rt::mpsc::channel<RecordedFrame>(kFrameQueueCapacity);
    auto [control_tx, control_rx] = kivo::rt::mpsc::channel<RecordingControl>(kControlQueueCapacity);
    auto [status_tx, status_rx] = kivo::rt::watch::channel<RecordingStatus>(RecordingStatus{});
    auto [metrics_tx, metrics_rx] = kivo::rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
    auto [monitor, alert_rx] = AlertMonitor::with_default_rules();
    if (options.watch_alerts) alerts_.emplace(std::move(alert_rx));
    // Filled by position, so the order must match EncoderLinks. The empty braces are the channel
    // tables that the loop below fills. paused_, generation_ and clock_ are shared pointers,
    // through which rig and task see the same values.
    EncoderLinks links{std::move(frame_rx),
                       std::move(control_rx),
                       std::move(status_tx),
                       std::move(metrics_tx),
                       paused_,
                       generation_,
                       std::move(monitor),
                       {},
                       {},
                       {},
                       clock_,
                       options.stall_policy};
    // ids_ keeps the order of options.channels, so ids()[i] belongs to channels[i]. Registration
    // comes before attach because the links carry the ids it hands out.
    for (const auto& c : options.channels) {
      const auto id = encoder->register_channel(c.name, "jsonschema", R"({"type":"object"})");
      EXPECT_TRUE(id.ok());
      ids_.push_back(*id);
      links.expected_rates.emplace(*id, c.expected_rate_hz);
      links.channel_ids.push_back(*id);
      links.channel_names.emplace(*id, c.name);
    }
    encoder_.emplace(std::move(encoder).value());
    encoder_->attach(std::move(links));
    frames_.emplace(std::move(frame_tx));
    control_.emplace(std::move(control_tx));
    status_.emplace(std::move(status_rx));
    metrics_.emplace(std::move(metrics_rx));
  }

  ~EncoderRig() {
    // The senders go first: a closed control queue ends the task, while waiting with it open could
    // block for good.
    control_.reset();
    frames_.reset();
    if (task_) (void)kivo::rt::wait_blocking(*task_);
  }

  // Starts the task; what was queued before waits for it.
  void start() { task_.emplace(rt_.spawn(McapEncoder::run(std::move(*encoder_)))); }
  // The encoder before start (its operations called directly).
  McapEncoder& encoder() { return *encoder_; }

  // A message {"n":<count>} (padded with a "pad" string to `bytes` bytes when
  // that is longer).
  void send(std::uint16_t channel_id, std::uint64_t receive_ns, std::optional<std::uint64_t> publish_ns = {},
            std::optional<std::uint64_t> generation = {}, std::size_t bytes = 0) {
    RecordedFrame f;
    std::string json = R"({"n":)" + std::to_string(sent_++);
    // The length with an empty pad and the closing brace. For the first message that is 6 + 10 =
    // 16, so bytes = 20 adds four p's and gives exactly 20; with 16 or less no pad is written.
    const std::size_t padded = json.size() + std::string_view(R"(,"pad":""})").size();
    if (bytes > padded) json += R"(,"pad":")" + std::string(bytes - padded, 'p') + R"(")";
    json += "}";
    f.payload.assign(json.begin(), json.end());
    // Read at the time of sending. A test passes an older generation to imitate a frame received
    // before a pause or resume but queued after it.
    f.generation = generation.value_or(generation_->load());
    f.receive_time_ns = receive_ns;
    f.publish_time_ns = publish_ns.value_or(receive_ns);
    f.channel_id = channel_id;
    // Does not wait for room: a full queue fails the test. The ASSERT returns from send() alone,
    // and the test's body goes on.
    ASSERT_TRUE(frames_->try_send(std::move(f)).ok());
  }

  kivo::Result<kivo::Unit, RecordingError> pause() { return command<recording_control::Pause>(); }
  kivo::Result<kivo::Unit, RecordingError> resume() { return command<recording_control::Resume>(); }
  // Sends Pause (or Resume) without waiting for its answer.
  kivo::rt::oneshot::Receiver<kivo::Result<kivo::Unit, RecordingError>> queue_pause() {
    auto [tx, rx] = kivo::rt::oneshot::channel<kivo::Result<kivo::Unit, RecordingError>>();
    EXPECT_TRUE(control_->try_send(RecordingControl(recording_control::Pause{std::move(tx)})).ok());
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
  }
  kivo::rt::oneshot::Receiver<SummaryResult> queue_stop() {
    auto [tx, rx] = kivo::rt::oneshot::channel<SummaryResult>();
    EXPECT_TRUE(control_->try_send(RecordingControl(recording_control::Stop{std::move(tx)})).ok());
    return std::move(rx);
  }
  SummaryResult stop() {
    auto rx = queue_stop();
    // Stop is queued before the start, so a task started here finds the earlier frames and the
    // Stop together.
    if (!task_) start();
    auto r = rx.blocking_recv();
    EXPECT_TRUE(r.ok()) << "no answer to Stop";
    (void)kivo::rt::wait_blocking(*task_);
    if (!r.ok()) return kivo::err(RecordingError::NotRecording{});
    return std::move(r).value();
  }
  // Closes the control queue and waits for the task to end.
  void close_control() {
    // Leaves control_ empty, so no pause, resume or stop may follow on this rig.
    control_.reset();
    if (!task_) start();
    (void)kivo::rt::wait_blocking(*task_);
  }

  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::uint16_t>& ids() const { return ids_; }
  FakeClock& clock() { return *clock_; }
  std::uint64_t generation() const { return generation_->load(); }
  bool paused() const { return paused_->load(); }
  kivo::rt::watch::Receiver<RecordingStatus>& status() { return *status_; }
  kivo::rt::watch::Receiver<RecordingMetrics>& metrics() { return *metrics_; }
  // Needs watch_alerts; without it the optional is empty.
  kivo::rt::broadcast::Receiver<RecordingAlert>& alerts() { return *alerts_; }

 private:
  // Blocks until the task has answered, so its effects can be checked right after. A dropped
  // answer fails the test and comes back as NotRecording.
  template <class C>
  kivo::Result<kivo::Unit, RecordingError> command() {
    auto [tx, rx] = kivo::rt::oneshot::channel<kivo::Result<kivo::Unit, RecordingError>>();
    EXPECT_TRUE(control_->try_send(RecordingControl(C{std::move(tx)})).ok());
    if (!task_) start();
    auto r = rx.blocking_recv();
    EXPECT_TRUE(r.ok()) << "no answer";
    if (!r.ok()) return kivo::err(RecordingError::NotRecording{});
    return std::move(r).value();
  }

  // Declared first: path_ is built from it, and it is destroyed last, after the encoder and the
  // runtime.
  kivo_testing::TempDir dir_{"kivo_recording_task_"};
  std::shared_ptr<FakeClock> clock_;
  std::filesystem::path path_;
  kivo::rt::Runtime rt_;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint16_t> ids_;
  std::optional<McapEncoder> encoder_;
  std::optional<kivo::rt::mpsc::Sender<RecordedFrame>> frames_;
  std::optional<kivo::rt::mpsc::Sender<RecordingControl>> control_;
  std::optional<kivo::rt::watch::Receiver<RecordingStatus>> status_;
  std::optional<kivo::rt::watch::Receiver<RecordingMetrics>> metrics_;
  std::optional<kivo::rt::broadcast::Receiver<RecordingAlert>> alerts_;
  std::optional<kivo::rt::JoinHandle<void>> task_;
  std::uint64_t sent_ = 0;
};

}  // namespace kivo_recording::testing
