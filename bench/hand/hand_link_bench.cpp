// The first-generation hand link against FakeHand: an sdo_read of 21 objects
// (about two cycles of the 5 ms SDO poll: the request leaves on the next
// cycle, the reply comes back on the receive thread), and the receive
// thread's work per PDO feedback frame once the transfer is read (decode,
// parse, hand-over to the feedback sink).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "kivo_hand/device/core/hand_link.hpp"
#include "kivo_hand/device/demux/rx_dispatch.hpp"
#include "kivo_hand/frame/hand_frame.hpp"
#include "kivo_hand_testing/fake_hand.hpp"

namespace {

using namespace kivo_hand;
using namespace std::chrono_literals;

void BM_SdoRead21Objects(benchmark::State& state) {
  auto hand = std::make_shared<testing::FakeHand>();
  std::vector<SdoKey> keys;
  for (std::uint8_t s = 0; s < 21; ++s) {
    keys.push_back({0x0005, s});
    hand->set_object(keys.back(), SdoValue::U32(s));
  }
  auto link = std::move(HandLink::start(hand)).value();
  for (auto _ : state) {
    auto r = link->sdo_read(keys, 1s);
    if (!r.ok()) state.SkipWithError("sdo_read failed");
    benchmark::DoNotOptimize(r);
  }
  link->shutdown();
}
BENCHMARK(BM_SdoRead21Objects)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void rx_frame(benchmark::State& state, std::uint8_t read_id) {
  const std::size_t data = read_id == kPdoReadPositions ? kJointCount * 4 : kJointCount * 12;
  std::vector<std::uint8_t> payload(2 + data + 6, 0x11);
  payload[1] = read_id;
  const auto frame = std::move(HandFrame::encode(HandFrame::kTypePdo, payload)).value();
  std::int64_t seen = 0;
  const HandLink::FeedbackSink sink = [&](const PdoFeedback& f) { seen += static_cast<std::int64_t>(f.data.index()); };
  for (auto _ : state) {
    const auto decoded = HandFrame::decode(frame);
    if (auto feedback = handle_pdo_payload(decoded->payload, frame)) sink(*feedback);
    benchmark::DoNotOptimize(seen);
  }
}
void BM_RxPdoPositionsFrame(benchmark::State& state) { rx_frame(state, kPdoReadPositions); }
BENCHMARK(BM_RxPdoPositionsFrame);
void BM_RxPdoPositionEffortFaultsFrame(benchmark::State& state) { rx_frame(state, kPdoReadPositionEffortFaults); }
BENCHMARK(BM_RxPdoPositionEffortFaultsFrame);

}  // namespace
