// The recording worker's work per EMF frame of a calibration run: the frame
// as compact JSON, written to full.mcap (4 MiB LZ4 chunks) with its
// sequence and log time; beside it the JSON encoding alone and the same
// write without compression. The run's frame queue holds 4,096 frames; the
// glove sends at most a few hundred a second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <unistd.h>

#include "kivo_core/codec/json.hpp"
#include "kivo_sdk/calibration_recording/json_mcap.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"

namespace {

using namespace kivo_sdk::executors::calibrate;
using kivo_core::schemas::EmfPoseArray;
namespace rec = kivo_sdk::calibration_recording;

EmfPoseArray bench_frame(std::uint32_t seq) {
  std::mt19937 rng(seq);
  auto f = testing::pose_frame("flat_open", {.sigma = 0.001, .rng = &rng});
  f.header.seq = seq;
  f.header.timestamp_us = 1'700'000'000'000'000ULL + seq * 8'333ULL;
  f.header.frame_id = "glove";
  return f;
}

std::vector<EmfPoseArray> bench_frames() {
  std::vector<EmfPoseArray> frames;
  for (std::uint32_t i = 0; i < 256; ++i) frames.push_back(bench_frame(i));
  return frames;
}

std::filesystem::path bench_file() {
  return std::filesystem::temp_directory_path() / ("kivo_recording_bench_" + std::to_string(::getpid()) + ".mcap");
}

void BM_EmfFrameJson(benchmark::State& state) {
  const auto frames = bench_frames();
  std::size_t i = 0;
  for (auto _ : state) {
    auto json = kivo_core::codec::encode_json(frames[i++ % frames.size()]);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EmfFrameJson);

// JSON, then the message into the open chunk of full.mcap; a chunk is
// compressed and written whenever it reaches 4 MiB.
void BM_EmfFrameToFullMcapLz4(benchmark::State& state) {
  const auto frames = bench_frames();
  const auto path = bench_file();
  std::filesystem::remove(path);
  auto file = rec::JsonMcapFile::create(path);
  if (!file) {
    state.SkipWithError(file.error().to_string().c_str());
    return;
  }
  const auto channel = rec::register_json_channel<EmfPoseArray>(file->writer(), "glove/emf_poses").value();
  std::uint64_t t = 1'700'000'000'000'000'000ULL;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto json = kivo_core::codec::encode_json(frames[i++ % frames.size()]);
    if (!file->write(channel, t, json)) state.SkipWithError("write failed");
    t += 8'333'000;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  (void)file->finish();
  std::filesystem::remove(path);
}
BENCHMARK(BM_EmfFrameToFullMcapLz4);

// The reference: the same messages in a file without chunk compression.
void BM_EmfFrameToMcapUncompressed(benchmark::State& state) {
  const auto frames = bench_frames();
  const auto path = bench_file();
  std::filesystem::remove(path);
  auto writer = std::move(kivo_mcap::Writer::create(path, {.compression = kivo_mcap::Compression::None,
                                                           .chunk_size = rec::kChunkSize,
                                                           .library = "kivo"}))
                    .value();
  const auto channel = rec::register_json_channel<EmfPoseArray>(*writer, "glove/emf_poses").value();
  std::uint32_t seq = 0;
  std::uint64_t t = 1'700'000'000'000'000'000ULL;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto json = kivo_core::codec::encode_json(frames[i++ % frames.size()]);
    const auto* data = reinterpret_cast<const std::uint8_t*>(json.data());
    (void)writer->write_message({channel, seq++, t, t, {data, json.size()}});
    t += 8'333'000;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  (void)writer->finish();
  std::filesystem::remove(path);
}
BENCHMARK(BM_EmfFrameToMcapUncompressed);

}  // namespace
