// The recording's encoder task: a full frame queue (4,096 frames) of ImuData
// or TactileFrame JSON written to a file per compression, with the channel
// tracking, sync window and metrics of every message, beside the MCAP writer
// alone on the same 4,096 messages; and ten channels at 1 kHz of ImuData
// offered to the queue without waiting, counting the frames it had no room
// for.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kivo_mcap/writer.hpp"
#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_rt/watch.hpp"
#include "recording_messages.hpp"

namespace {

using namespace kivo_bench_recording;
using namespace kivo_recording;
namespace rt = kivo::rt;

constexpr RecordingCompression kCompressions[] = {RecordingCompression::Lz4, RecordingCompression::Zstd,
                                                  RecordingCompression::None};

std::vector<std::string> first_frames(int kind) {
  const auto& all = messages(kind);
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kFrameQueueCapacity))};
}

const std::vector<std::string>& queue_of(int kind) {
  static const std::vector<std::string> q[2] = {first_frames(0), first_frames(1)};
  return q[kind];
}

std::string label(int kind, RecordingCompression c) {
  return std::string(kind_name(kind)) + " " + std::string(to_string(c));
}

struct Recording {
  rt::mpsc::Sender<RecordedFrame> frames;
  rt::mpsc::Sender<RecordingControl> control;
  rt::watch::Receiver<RecordingStatus> status;
  rt::watch::Receiver<RecordingMetrics> metrics;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::optional<McapEncoder> encoder;
  std::optional<rt::JoinHandle<void>> task;

  void run(const rt::Runtime& runtime) { task.emplace(runtime.spawn(McapEncoder::run(std::move(*encoder)))); }
};

// An encoder over a new file with `channels` channels, its task not started.
std::optional<Recording> prepare(RecordingCompression compression, int channels, std::uint32_t rate_hz) {
  auto encoder = McapEncoder::create(bench_dir() / "encoder.mcap", compression, kChunkSize);
  if (!encoder.ok()) return std::nullopt;
  auto [frame_tx, frame_rx] = rt::mpsc::channel<RecordedFrame>(kFrameQueueCapacity);
  auto [control_tx, control_rx] = rt::mpsc::channel<RecordingControl>(kControlQueueCapacity);
  auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>({});
  auto [metrics_tx, metrics_rx] = rt::watch::channel<RecordingMetrics>({});
  auto [monitor, alerts] = AlertMonitor::with_default_rules();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  EncoderLinks links{std::move(frame_rx), std::move(control_rx), std::move(status_tx), std::move(metrics_tx), paused,
                     generation,          std::move(monitor)};
  for (int i = 0; i < channels; ++i) {
    const auto id =
        encoder->register_channel("SN1/imu_data/" + std::to_string(i), "jsonschema", R"({"type":"object"})");
    if (!id.ok()) return std::nullopt;
    links.expected_rates.emplace(*id, rate_hz);
    links.channel_ids.push_back(*id);
    links.channel_names.emplace(*id, "SN1/imu_data/" + std::to_string(i));
  }
  encoder->attach(std::move(links));
  return Recording{std::move(frame_tx), std::move(control_tx),      std::move(status_rx), std::move(metrics_rx),
                   generation,          std::move(encoder).value(), std::nullopt};
}

RecordedFrame frame_of(const std::string& json, std::uint16_t channel, std::uint64_t t) {
  return RecordedFrame{{json.begin(), json.end()}, 0, t, t, channel};
}

bool stop(Recording& r) {
  auto [tx, rx] = rt::oneshot::channel<kivo::Result<RecordingSummary, RecordingError>>();
  if (!r.control.try_send(RecordingControl(recording_control::Stop{std::move(tx)})).ok()) return false;
  auto summary = rx.blocking_recv();
  (void)rt::wait_blocking(*r.task);
  return summary.ok() && summary->ok();
}

// The task writing a full queue: the frames are queued, then the task
// starts and takes them one by one as a recording's (tracked, synced,
// stall-checked); Stop once the queue is empty finishes the file.
void BM_EncoderTaskQueue(benchmark::State& state) {
  const auto compression = kCompressions[state.range(0)];
  const int kind = static_cast<int>(state.range(1));
  const auto& q = queue_of(kind);
  auto runtime = rt::Runtime::multi_thread({.thread_name = "bench-encoder", .worker_threads = 1}).value();
  for (auto _ : state) {
    state.PauseTiming();  // the channel recorders' share: the frames and their copies
    auto r = prepare(compression, 2, 1000);
    if (!r) {
      state.SkipWithError("create failed");
      return;
    }
    std::uint64_t t = system_wall_ns();
    for (std::size_t i = 0; i < q.size(); ++i, t += 500'000) {
      (void)r->frames.try_send(frame_of(q[i], static_cast<std::uint16_t>(1 + i % 2), t));
    }
    state.ResumeTiming();
    r->run(runtime);
    while (r->frames.capacity() < kFrameQueueCapacity) std::this_thread::yield();
    if (!stop(*r)) {
      state.SkipWithError("stop failed");
      return;
    }
  }
  state.SetLabel(label(kind, compression));
  report(state, q.size(), bytes_of(q));
}

// The MCAP writer alone on the same messages, over a file, finished.
void BM_WriterQueue(benchmark::State& state) {
  const auto compression = kCompressions[state.range(0)];
  const int kind = static_cast<int>(state.range(1));
  const auto& q = queue_of(kind);
  for (auto _ : state) {
    auto e = McapEncoder::create(bench_dir() / "writer.mcap", compression, kChunkSize);
    const auto a = e->register_channel("SN1/imu_data/0", "jsonschema", R"({"type":"object"})");
    const auto b = e->register_channel("SN1/imu_data/1", "jsonschema", R"({"type":"object"})");
    std::uint64_t t = system_wall_ns();
    for (std::size_t i = 0; i < q.size(); ++i, t += 500'000) {
      const auto& s = q[i];
      (void)e->write_message(i % 2 == 0 ? *a : *b, t, t, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    if (!e->finish().ok()) {
      state.SkipWithError("finish failed");
      return;
    }
  }
  state.SetLabel(label(kind, compression));
  report(state, q.size(), bytes_of(q));
}

#define KIVO_QUEUE_ARGS ->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_EncoderTaskQueue) KIVO_QUEUE_ARGS;
BENCHMARK(BM_WriterQueue) KIVO_QUEUE_ARGS;

// Ten producer threads, each a channel at 1 kHz of ImuData for one second,
// offering frames without waiting as the channel recorders do; "dropped"
// counts the frames the queue had no room for.
void BM_TenChannelsAt1kHz(benchmark::State& state) {
  const auto& m = messages(0);
  auto runtime = rt::Runtime::multi_thread({.thread_name = "bench-encoder", .worker_threads = 1}).value();
  std::uint64_t dropped = 0, offered = 0;
  for (auto _ : state) {
    auto r = prepare(RecordingCompression::Lz4, 10, 1000);
    if (!r) {
      state.SkipWithError("create failed");
      return;
    }
    r->run(runtime);
    std::atomic<std::uint64_t> full{0};
    std::vector<std::thread> producers;
    for (int c = 0; c < 10; ++c) {
      producers.emplace_back([&, c] {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
          std::this_thread::sleep_until(begin + std::chrono::milliseconds(i));
          const auto t = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
          const auto& s = m[static_cast<std::size_t>(c * 1000 + i) % m.size()];
          if (!r->frames.try_send(frame_of(s, static_cast<std::uint16_t>(c + 1), t)).ok()) ++full;
        }
      });
    }
    for (auto& p : producers) p.join();
    dropped += full.load();
    offered += 10'000;
    if (!stop(*r)) {
      state.SkipWithError("stop failed");
      return;
    }
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["offered"] = static_cast<double>(offered);
}
BENCHMARK(BM_TenChannelsAt1kHz)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
