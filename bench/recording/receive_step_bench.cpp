// One receive step of a recording channel (the payload decoded, written as
// JSON, its header time taken) for ImuData and TactileFrame (744 taxels),
// through the subscription receiver and the observation receiver, beside
// the decode and JSON write alone on the same payloads. Each iteration
// sends one postcard payload on the receiver's broadcast channel and
// receives it.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_recording/schema_dispatch/typed_receiver.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"

namespace {

namespace schemas = kivo_core::schemas;
namespace sd = kivo_recording::schema_dispatch;
using kivo_client::stream::SharedBytes;

// Payloads prepared per kind. The loops cycle through them, so the input varies without encoding
// being timed.
constexpr std::size_t kPayloads = 256;

std::vector<SharedBytes> imu_payloads() {
  std::vector<SharedBytes> out;
  std::mt19937 rng(1);
  // Small noise around fixed centres gives values with long fractions, so the JSON writer doesn't
  // get only short round numbers.
  std::normal_distribution<double> noise(0.0, 0.05);
  for (std::size_t i = 0; i < kPayloads; ++i) {
    schemas::ImuData d;
    // Sequence and time both grow with i, the time by 1000 a step: payload 2 carries
    // 1700000000125456.
    d.header = {static_cast<std::uint32_t>(i), 1700000000123456ull + i * 1000, "imu_index"};
    d.orientation = {0.01 + noise(rng), -0.7 + noise(rng), 0.02 + noise(rng), 0.71 + noise(rng)};
    d.angular_velocity = {noise(rng), noise(rng), 3.5 + noise(rng)};
    d.linear_acceleration = {noise(rng), 9.79 + noise(rng), noise(rng)};
    out.push_back(std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(d)));
  }
  return out;
}

std::vector<SharedBytes> tactile_payloads() {
  std::vector<SharedBytes> out;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> pressure(0.0f, 40.0f);
  for (std::size_t i = 0; i < kPayloads; ++i) {
    schemas::TactileFrame f{{static_cast<std::uint32_t>(i), 1700000000123456ull + i * 10000, "tactile"}, {}};
    f.data.resize(744);
    for (auto& v : f.data) v = pressure(rng);
    // The bytes sit behind a shared pointer to const, so sending a payload copies the pointer and
    // not the 744 values.
    out.push_back(std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(f)));
  }
  return out;
}

// The first call builds both lists, whichever kind is asked for; later calls and benchmarks reuse
// them. Any kind other than 0 gives the tactile list.
const std::vector<SharedBytes>& payloads(int kind) {
  static const std::vector<SharedBytes> imu = imu_payloads();
  static const std::vector<SharedBytes> tactile = tactile_payloads();
  return kind == 0 ? imu : tactile;
}

// Must map kinds as payloads() does, or a receiver would decode the bytes of one type as the
// other.
const sd::PayloadOps& ops_of(int kind) {
  return kind == 0 ? sd::kPayloadOps<schemas::ImuData> : sd::kPayloadOps<schemas::TactileFrame>;
}

void label(benchmark::State& state, int kind, const char* path) {
  state.SetLabel(std::string(kind == 0 ? "ImuData " : "TactileFrame ") + path);
}

void BM_ReceiveStep(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool observation = state.range(1) != 0;
  // Each iteration sends one message and receives it before the next, so the 1024 slots don't fill
  // up. tx stays in scope for the whole run, which keeps the channel open.
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(1024);
  // Only the observation path moves cancel_tx on. cancel_rx is not read here, but holding it keeps
  // the receiving end alive.
  auto [cancel_tx, cancel_rx] = kivo::rt::mpsc::channel<std::uint16_t>(4);
  sd::TypedReceiverPtr receiver;
  if (observation) {
    receiver = sd::make_published_observation_receiver(
        ops_of(kind), sd::ObservedStream{kivo_client::stream::StreamUser(std::move(rx), std::move(cancel_tx), 1),
                                         kivo_core::codec::DataFormat::Postcard});
  } else {
    kivo_sdk::hub::HubSubscription parts{std::move(rx), std::make_shared<std::atomic<bool>>(false), 0,
                                         kivo_sdk::hub::SubscriptionKind::Virtual};
    receiver = sd::make_subscription_receiver(
        ops_of(kind), kivo_sdk::hub::RawSubscription(std::move(parts), "topic", "BENCH", nullptr, 0));
  }
  const auto& input = payloads(kind);
  std::size_t i = 0;
  std::size_t bytes = 0;
  // The send has to come before the blocking receive: both run on this thread, so in the other
  // order the first wait would have nothing to receive.
  for (auto _ : state) {
    (void)tx.send(input[i++ % input.size()]);
    auto got = kivo::rt::wait_blocking(receiver->recv());
    // m points into got, so got must outlive the reads of the JSON below. A result of another kind
    // gives null, and that or a missing source time ends the run with an error.
    const auto* m = std::get_if<sd::ReceivedMessage>(&got.value());
    if (m == nullptr || !m->source_timestamp_ns) {
      state.SkipWithError("no frame");
      break;
    }
    // Counts the JSON written, not the postcard payload, so bytes/s is the output rate.
    bytes += m->json.size();
    benchmark::DoNotOptimize(m->json.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  label(state, kind, observation ? "observation receiver" : "subscription receiver");
}

// The reference: the same decode and JSON write, called directly.
template <class T>
void decode_and_write(benchmark::State& state, int kind) {
  const auto& input = payloads(kind);
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = kivo_core::codec::decode_postcard<T>(*input[i++ % input.size()]);
    const std::string json = kivo_core::codec::encode_json(v.value(), 128);
    // Copies the JSON text into a byte vector, so the reference includes that allocation and copy
    // as well.
    std::vector<std::uint8_t> out(json.begin(), json.end());
    benchmark::DoNotOptimize(out.data());
  }
  // No byte rate is set here, so compare with BM_ReceiveStep by time or items per second.
  state.SetItemsProcessed(state.iterations());
  label(state, kind, "decode and JSON write alone");
}

// The type is a template argument, so the run-time argument is turned into one here. The number
// passed along must fit the type, as it selects the payloads.
void BM_DecodeAndWrite(benchmark::State& state) {
  if (state.range(0) == 0) {
    decode_and_write<schemas::ImuData>(state, 0);
  } else {
    decode_and_write<schemas::TactileFrame>(state, 1);
  }
}

// The first argument is the kind, the second the receiver, four runs in all: {1, 0} is
// TactileFrame through the subscription receiver.
BENCHMARK(BM_ReceiveStep)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_DecodeAndWrite)->Arg(0)->Arg(1);

}  // namespace
