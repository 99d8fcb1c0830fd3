// Client device, native link: a GET by path against the device emulator on
// loopback, next to the bare loopback exchange of the same GET frame.
//
//   BM_LoopbackGet     a GET frame sent on a plain UDP socket and its answer
//                      read back: kernel loopback plus the emulator
//   BM_DeviceGet       ClientDevice::get from a plain thread: path lookup,
//                      frame build, message actor, status check
//   BM_GetOverhead     the two alternated; p50/p99 of each, the p50
//                      difference (what the client adds to the round trip)
//                      and the p50 ratio, device over loopback
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "kivo_client/frames.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_testing/emulator_options.hpp"

namespace {

using namespace kivo_client;
namespace proto = kivo_core::proto;
using Clock = std::chrono::steady_clock;

constexpr const char* kProfile = R"({
  "name": "bench", "serial_number": "BENCH0002", "model": "bench", "device_type": 254, "device_class": 254,
  "firmware": "1.0.0", "nodes": [{"id": 0, "path": ""}],
  "resources": [{"path": "value", "access": ["get", "set"], "schema_id": "0x0003", "value": 42}]})";

// The emulator, a negotiated client device, and a plain UDP socket aimed at
// the emulator that speaks under the device's session.
class Bench {
 public:
  Bench() {
    auto o = kivo_testing::emulator_options(std::move(kivo_devsim::parse_profile(kProfile)).value());
    o.record_limit = 16;
    sim_ = std::move(kivo_devsim::Device::start(std::move(o))).value();

    device::ConnectOptions options;
    options.auto_time_sync_interval.reset();
    auto connection = device::ProtocolConnection::connect_udp(sim_->udp_endpoint(), std::nullopt, options);
    const std::uint32_t session = connection.value().session_id().value();
    DeviceIdentity id;
    id.name = "bench";
    device_ = ClientDevice::create(DeviceBackend::native(std::move(connection).value()), std::move(id));
    if (!capability::negotiate_capabilities(device_).ok()) std::abort();
    const auto entry = device_->lookup_resource("value").value();

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sim_->udp_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
    auto frame = build_request_frame(session, entry.node_id, 0, entry.resource_id).value();
    frame.header.seq = 0x7000'0000;  // far from the client's own numbers
    get_frame_.resize(proto::kMaxFrameLen);
    get_frame_.resize(frame.encode(get_frame_).value());
  }
  ~Bench() { ::close(fd_); }

  // One GET on the plain socket; false when the answer did not come back.
  bool loopback_get() {
    if (::send(fd_, get_frame_.data(), get_frame_.size(), 0) < 0) return false;
    std::array<std::uint8_t, proto::kMaxFrameLen> buf{};
    return ::recv(fd_, buf.data(), buf.size(), 0) > 0;
  }
  bool device_get() { return device_->get("value").ok(); }

 private:
  std::unique_ptr<kivo_devsim::Device> sim_;
  std::shared_ptr<ClientDevice> device_;
  int fd_ = -1;
  std::vector<std::uint8_t> get_frame_;
};

void BM_LoopbackGet(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    if (!b.loopback_get()) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackGet)->UseRealTime()->MinTime(1.0);

void BM_DeviceGet(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    if (!b.device_get()) state.SkipWithError("GET failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceGet)->UseRealTime()->MinTime(1.0);

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_GetOverhead(benchmark::State& state) {
  Bench b;
  std::vector<double> raw, dev;
  raw.reserve(1 << 20);
  dev.reserve(1 << 20);
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool a = b.loopback_get();
    const auto t1 = Clock::now();
    const bool c = b.device_get();
    const auto t2 = Clock::now();
    if (!a || !c) {
      state.SkipWithError("round trip failed");
      break;
    }
    raw.push_back(us(t1 - t0));
    dev.push_back(us(t2 - t1));
  }
  const double raw50 = percentile(raw, 0.50), dev50 = percentile(dev, 0.50);
  state.counters["loopback_p50_us"] = raw50;
  state.counters["loopback_p99_us"] = percentile(raw, 0.99);
  state.counters["device_p50_us"] = dev50;
  state.counters["device_p99_us"] = percentile(dev, 0.99);
  state.counters["overhead_p50_us"] = dev50 - raw50;
  state.counters["ratio_p50"] = raw50 > 0 ? dev50 / raw50 : 0.0;
}
BENCHMARK(BM_GetOverhead)->UseRealTime()->MinTime(2.0);

}  // namespace
