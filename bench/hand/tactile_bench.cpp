// The tactile glove's receive path per 3088-byte data frame through a pty
// pair: the read, the resynchronising scan, the CRC, the decode and the
// queue, as the glove's receive thread runs them, with a writer thread
// feeding the master side; beside the same pty reads alone and the scan,
// decode and queue alone on bytes in memory. The last case is the whole
// link: one frame written until it comes out of the glove's queue.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kivo_hand/device/glove/tactile_frame_queue.hpp"
#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_hand/device/glove/tactile_scan.hpp"
#include "kivo_hand/transport/serial/tty_serial_transport.hpp"
#include "kivo_hand_testing/fake_glove.hpp"

namespace {

using namespace kivo_hand;

std::vector<std::uint8_t> sample_frame(std::uint32_t sequence) {
  TactileDataFrame f;
  for (std::size_t i = 0; i < kTactilePressureCount; ++i) f.pressures[i] = static_cast<float>(i) * 0.25F;
  f.sequence = sequence;
  f.timestamp_ms = sequence * 4;
  f.handedness = 1;
  return testing::encode_tactile_data(f);
}

// The slave side of the fake glove's pty; when it cannot be opened the case
// is skipped.
auto open_pty(testing::FakeGlove& glove, benchmark::State& state) {
  auto port = open_tactile_serial(glove.path());
  if (!port) state.SkipWithError("cannot open the pty");
  return port;
}

// Keeps the master side of the glove's pty full of data frames; at the end
// it drains the slave side until the writer has stopped.
class Feeder {
 public:
  Feeder(testing::FakeGlove& glove, TtySerialTransport& port) : glove_(glove), port_(port), frame_(sample_frame(1)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) glove_.send(frame_);
      done_ = true;
    });
  }
  ~Feeder() {
    stop_ = true;
    std::vector<std::uint8_t> sink(TactileLink::kReadSize);
    while (!done_.load()) (void)port_.read(sink, std::chrono::milliseconds(10));
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  testing::FakeGlove& glove_;
  TtySerialTransport& port_;
  std::vector<std::uint8_t> frame_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One receive step of the glove's thread: read, append, scan, decode, queue.
template <class OnData>
std::size_t receive_step(TtySerialTransport& port, std::vector<std::uint8_t>& chunk, std::vector<std::uint8_t>& acc,
                         OnData&& on_data) {
  auto n = port.read(chunk, std::chrono::milliseconds(100));
  if (!n || *n == 0) return 0;
  acc.insert(acc.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  std::size_t frames = 0;
  const auto done = scan_tactile_stream(
      acc, [](std::span<const std::uint8_t>) {},
      [&](std::span<const std::uint8_t> f) {
        on_data(f);
        ++frames;
      });
  acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(done));
  return frames;
}

void BM_ReceivePathThroughPty(benchmark::State& state) {
  testing::FakeGlove glove;
  auto port = open_pty(glove, state);
  if (!port) return;
  Feeder feeder(glove, **port);
  TactileFrameQueue queue;
  std::vector<std::uint8_t> chunk(TactileLink::kReadSize);
  std::vector<std::uint8_t> acc;
  acc.reserve(TactileLink::kAccumulateCapacity);
  std::size_t owed = 0;
  for (auto _ : state) {
    while (owed == 0) {
      owed += receive_step(**port, chunk, acc, [&](std::span<const std::uint8_t> f) {
        if (auto d = decode_tactile_data(f)) queue.push(*d);
      });
    }
    --owed;
  }
  benchmark::DoNotOptimize(queue.size());
}
BENCHMARK(BM_ReceivePathThroughPty)->UseRealTime()->MinTime(1.0);

void BM_ReferencePtyReadsAlone(benchmark::State& state) {
  testing::FakeGlove glove;
  auto port = open_pty(glove, state);
  if (!port) return;
  Feeder feeder(glove, **port);
  std::vector<std::uint8_t> chunk(TactileLink::kReadSize);
  std::size_t bytes = 0;
  for (auto _ : state) {
    while (bytes < kTactileDataFrameSize) {
      auto n = (*port)->read(chunk, std::chrono::milliseconds(100));
      if (n) bytes += *n;
    }
    bytes -= kTactileDataFrameSize;
  }
}
BENCHMARK(BM_ReferencePtyReadsAlone)->UseRealTime()->MinTime(1.0);

void BM_ScanDecodeQueueInMemory(benchmark::State& state) {
  const auto frame = sample_frame(1);
  TactileFrameQueue queue;
  for (auto _ : state) {
    scan_tactile_stream(
        frame, [](std::span<const std::uint8_t>) {},
        [&](std::span<const std::uint8_t> f) {
          if (auto d = decode_tactile_data(f)) queue.push(*d);
        });
  }
  benchmark::DoNotOptimize(queue.size());
}
BENCHMARK(BM_ScanDecodeQueueInMemory);

void BM_CrcAlone(benchmark::State& state) {
  const auto frame = sample_frame(1);
  for (auto _ : state) benchmark::DoNotOptimize(tactile_crc16(std::span(frame).subspan(2, 3084)));
}
BENCHMARK(BM_CrcAlone);

void BM_LinkFrameWrittenToQueued(benchmark::State& state) {
  testing::FakeGlove fake;
  auto port = open_pty(fake, state);
  if (!port) return;
  auto glove = TactileGlove::open_on(*port);
  if (!glove || !glove->tactile_start_stream()) {
    state.SkipWithError("cannot start the glove");
    return;
  }
  const auto frame = sample_frame(1);
  for (auto _ : state) {
    fake.send(frame);
    while (!glove->try_recv_frame()) {
    }
  }
  glove->tactile_close();
}
BENCHMARK(BM_LinkFrameWrittenToQueued)->UseRealTime()->MinTime(1.0);

}  // namespace
