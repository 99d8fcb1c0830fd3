// Native link, receive path: datagram -> frame decode -> reassembly ->
// broadcast to a subscriber, against the device emulator on loopback. The
// client side (message actor and the subscriber task) runs on a runtime with
// one worker thread.
//
//   BM_ReceiveThroughput/<burst>   frames per second through the whole path,
//                                   the emulator sending bursts
//   BM_FrameToReceiverLatency       one frame at a time: from the emulator's
//                                   send call to the subscriber (p50/p99)
//   BM_ReassembleStreamData / BM_ReassembleFragments   the reassembler alone
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kivo_client/frames.hpp"
#include "kivo_client/message/actor.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/emulator_options.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kivo_client;
using message::SharedBytes;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using Clock = std::chrono::steady_clock;

// Link's constructor subscribes by number, 1 for "small" and 2 for any other path, following the
// order of the resources here; change both together.
constexpr const char* kProfile = R"({
  "name": "bench", "serial_number": "BENCH0001", "model": "bench", "device_type": 254, "device_class": 254,
  "firmware": "1.0.0", "nodes": [{"id": 0, "path": ""}],
  "resources": [
    {"path": "small", "access": ["sub"], "schema_id": "0x0000", "format": "postcard",
     "stream": {"rate_hz": 0, "payload_size": 64, "pattern": "counter"}},
    {"path": "large", "access": ["sub"], "schema_id": "0x0000", "format": "postcard",
     "stream": {"rate_hz": 0, "payload_size": 1200, "pattern": "counter"}}
  ]})";

// Counts what the subscriber got and when the last one arrived.
struct Tally {
  std::atomic<std::uint64_t> received{0};
  // Holds ticks of Clock since its epoch, and BM_FrameToReceiverLatency turns them back into a
  // time_point through Clock::duration.
  std::atomic<std::int64_t> last_ns{0};
};

// Runs until the channel reports closed. It takes its own shared_ptr to the tally, so the counters
// stay valid for the task even once the Link member is gone.
rt::Task<void> subscriber(rt::broadcast::Receiver<SharedBytes> rx, std::shared_ptr<Tally> tally) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m && m.error().is_closed()) co_return;
    // The time is stored before the count goes up. The release increment pairs with the acquire
    // load in send_and_wait, so whoever sees the new count also sees this time, which is why a
    // relaxed store is enough here.
    tally->last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    tally->received.fetch_add(1, std::memory_order_release);
  }
}

rt::Task<kivo::Result<std::unique_ptr<transport::UdpTransport>, TransportError>> open_udp(std::string where) {
  auto t = transport::udp::open(std::move(where), std::nullopt);
  auto r = co_await std::move(t);
  co_return r;
}

rt::Task<message::MessageActorHandle> start(std::unique_ptr<transport::Transport> t) {
  co_return message::MessageActor::spawn(std::move(t), message::ActorConfig::for_connection(3500, 3));
}

// True means only that the command was queued. No completion sender is passed, so the caller can't
// learn from this when the stream is really registered.
rt::Task<bool> register_stream(message::MessageActorHandle h, std::uint16_t id, message::StreamDispatcher d) {
  auto send =
      h.commands().send(message::ActorCommand{message::command::RegisterStream{id, std::move(d), std::nullopt}});
  auto r = co_await send;
  co_return r.ok();
}

// An emulated device, a connected actor and one subscriber of `path`.
class Link {
 public:
  // The steps depend on each other: the HELLO response yields the session id that SUB must carry,
  // and the SUB response yields the stream id under which the broadcast sender is registered. A
  // failure at a step whose result is unwrapped with value() doesn't return a half-connected Link.
  explicit Link(const char* path) {
    auto profile = kivo_devsim::parse_profile(kProfile);
    auto o = kivo_testing::emulator_options(std::move(profile).value());
    o.record_limit = 16;
    device_ = std::move(kivo_devsim::Device::start(std::move(o))).value();
    auto t = runtime_.block_on(open_udp(device_->udp_endpoint())).value();
    actor_.emplace(runtime_.block_on(start(std::move(t).value())).value());

    proto::HelloReqBody hello{};
    hello.version = 1;
    hello.heartbeat_interval_ms = 1000;
    hello.session_timeout_count = 3;
    auto hr = runtime_.block_on(actor_->request_frame(build_body_frame(proto::msg::kHello, 0, 0, 0, hello).value()));
    const auto session =
        proto::decode_response_body<proto::HelloRespBody>(hr.value().value().payload()).value().session_id;
    proto::SubReqBody sub{};
    sub.version = 1;
    sub.resource_id = std::string_view(path) == "small" ? 1 : 2;
    sub.param = 100;
    auto sr = runtime_.block_on(
        actor_->request_frame(build_body_frame<CompactWireFrame, 32>(proto::msg::kSub, session, 0, 0, sub).value()));
    stream_id_ = proto::decode_response_body<proto::SubRespBody>(sr.value().value().payload()).value().stream_id;

    // Room for 1024 messages, four times the largest burst benchmarked below (256), so a
    // subscriber that falls behind by a whole burst still finds it in the channel.
    auto [tx, rx] = rt::broadcast::channel<SharedBytes>(1024);
    (void)runtime_.block_on(register_stream(*actor_, stream_id_, tx));
    runtime_.spawn(subscriber(std::move(rx), tally_));
    // Must be set before send_and_wait, which passes path_ to the emulator's burst.
    path_ = path;
    // The registration is queued with the actor; wait until frames get through.
    send_and_wait(1);
  }

  // The emulator sends n messages at once; returns when all arrived (false
  // when some were lost).
  bool send_and_wait(std::uint32_t n) {
    // Read before the burst goes out, so that messages arriving while burst still runs count
    // towards the target. With 10 received and n = 64, the wait ends at 74.
    const auto target = tally_->received.load(std::memory_order_acquire) + n;
    (void)device_->burst(path_, n);
    const auto deadline = Clock::now() + 2s;
    // Spins without sleeping, so no wake-up delay of this thread is added to the measured time;
    // the cost is one busy CPU for up to two seconds.
    while (tally_->received.load(std::memory_order_acquire) < target) {
      if (Clock::now() > deadline) {
        // If 60 of 64 messages arrive after a count of 10, the tally stands at 70 and is lifted to
        // 74, so the next call starts from the full count.
        tally_->received.store(target, std::memory_order_release);  // lost frames: resynchronise
        return false;
      }
    }
    return true;
  }
  const Tally& tally() const { return *tally_; }
  const message::LinkStats& stats() const { return actor_->stats(); }

 private:
  // Declared first and so destroyed last: the actor handle and the device go away while the
  // runtime still exists.
  rt::Runtime runtime_ =
      std::move(rt::Runtime::multi_thread({.thread_name = "kivo-link", .worker_threads = 1})).value();
  std::unique_ptr<kivo_devsim::Device> device_;
  std::optional<message::MessageActorHandle> actor_;
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
  std::uint16_t stream_id_ = 0;
  std::string path_;
};

// The first argument is the burst size, the second picks the payload: 0 for "small", anything else
// for "large". Items are frames asked for, including those of lost bursts, so read the rate
// together with lost_bursts.
void BM_ReceiveThroughput(benchmark::State& state) {
  const auto burst = static_cast<std::uint32_t>(state.range(0));
  Link link(state.range(1) == 0 ? "small" : "large");
  std::uint64_t frames = 0, lost_bursts = 0;
  for (auto _ : state) {
    if (!link.send_and_wait(burst)) ++lost_bursts;
    frames += burst;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["lost_bursts"] = static_cast<double>(lost_bursts);
}
BENCHMARK(BM_ReceiveThroughput)->Args({64, 0})->Args({64, 1})->Args({256, 0})->UseRealTime()->MinTime(2.0);

void BM_FrameToReceiverLatency(benchmark::State& state) {
  Link link("small");
  std::vector<double> us;
  // Keeps the vector from reallocating during the timed loop for the first 200000 samples.
  us.reserve(200000);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // A lost frame gives no sample, since last_ns would still hold the time of an earlier one.
    if (!link.send_and_wait(1)) continue;
    // The end time is the one the subscriber took on arrival, not the moment the spinning thread
    // noticed it. The acquire load in send_and_wait already made it visible, so relaxed is enough.
    const auto t1 = Clock::time_point(Clock::duration(link.tally().last_ns.load(std::memory_order_relaxed)));
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    // Needs us sorted. For 1000 samples p = 0.50 picks index 500; the min keeps the index inside
    // the vector when p reaches 1.
    return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(us.size()));
}
BENCHMARK(BM_FrameToReceiverLatency)->UseRealTime()->MinTime(2.0);

// The payload must already begin with the encoded stream header; only the wire header and framing
// are added here.
std::vector<std::uint8_t> frame_of(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  proto::WireFrame f(proto::WireHeader::make(type, 1, 0, 0));
  (void)f.set_payload(payload);
  std::vector<std::uint8_t> out(payload.size() + proto::kFrameOverhead);
  (void)f.encode(out);
  return out;
}

void BM_ReassembleStreamData(benchmark::State& state) {
  proto::StreamDataHeader h{};
  h.stream_id = 3;
  h.timestamp = 1'700'000'000'000'000;
  auto payload = kivo_core::codec::encode_postcard(h);
  // Grows from the encoded header's length, as postcard writes integers with variable length and
  // the header has no fixed size. The argument therefore counts data bytes only.
  payload.resize(payload.size() + static_cast<std::size_t>(state.range(0)), 0x5A);
  const auto frame = frame_of(proto::msg::kStreamData, payload);
  message::Reassembler r;
  for (auto _ : state) benchmark::DoNotOptimize(r.push(frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReassembleStreamData)->Arg(64)->Arg(1400);

void BM_ReassembleFragments(benchmark::State& state) {
  // One 4000-byte message in four fragments per iteration.
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint16_t i = 0; i < 4; ++i) {
    proto::FragmentedStreamDataHeader h{};
    h.stream_id = 3;
    h.timestamp = 1;
    h.total_len = 4000;
    // Offsets are 0, 1024, 2048 and 3072; the last fragment carries 928 bytes, which brings the
    // end to exactly total_len, 4000.
    h.offset = i * 1024u;
    h.fragment_index = i;
    h.total_fragments = 4;
    auto payload = kivo_core::codec::encode_postcard(h);
    payload.resize(payload.size() + (i < 3 ? 1024 : 928), 0x33);
    frames.push_back(frame_of(proto::msg::kStreamFragment, payload));
  }
  // One reassembler serves all iterations, and the prebuilt frames repeat with the same stream id
  // and timestamp, so encoding stays outside the timed loop.
  message::Reassembler r;
  for (auto _ : state) {
    for (const auto& f : frames) benchmark::DoNotOptimize(r.push(f));
  }
  // Items are fragments, not messages: divide the rate by four for whole messages.
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ReassembleFragments);

}  // namespace
