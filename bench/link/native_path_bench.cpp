// Native receive path of a whole client device, as ratios against a plain UDP
// socket fed by the same emulator in the same run. Each window starts a fresh
// emulator streaming 1229-byte frames (1200 bytes of data) at a fixed rate,
// either to a connected ClientDevice whose raw streams are read by plain
// threads, or to a plain socket that said HELLO and SUB itself and is read by
// one plain thread; the two kinds of window alternate.
//
//   BM_ReceiveCpuPerFrame    20 k frames/s offered: CPU time of every thread
//                            of the receiving side per frame delivered
//                            (counters plain_ns, client_ns, ratio), and the
//                            times those threads were put on a CPU per frame
//                            (plain_runs, client_runs: wake-ups, roughly);
//                            client_reader_ns is the reading threads' share
//   BM_DeliveredAt200k       200 k frames/s offered (four streams): frames
//                            delivered per frame put on the wire (counters
//                            plain, client, ratio)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivo_client/frames.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_testing/emulator_options.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kivo_client;
namespace proto = kivo_core::proto;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameLen = 1229;

std::string profile(unsigned rate_hz) {
  std::string resources;
  for (int i = 0; i < 4; ++i) {
    resources += fmt::format(R"({}{{"path": "s{}", "access": ["sub"], "schema_id": "0x0000", "format": "postcard",
       "stream": {{"rate_hz": {}, "payload_size": 1200, "pattern": "counter"}}}})",
                             i ? "," : "", i, rate_hz);
  }
  return fmt::format(R"({{"name": "bench", "serial_number": "BENCH0003", "model": "bench", "device_type": 254,
    "device_class": 254, "firmware": "1.0.0", "nodes": [{{"id": 0, "path": ""}}], "resources": [{}]}})",
                     resources);
}

// CPU time (ns) and the number of times it was put on a CPU, of a thread.
struct ThreadCpu {
  std::uint64_t ns = 0;
  std::uint64_t runs = 0;
};

// The CPU use of this process's threads whose name starts with one of the
// prefixes, by thread id.
std::map<int, ThreadCpu> thread_cpu(const std::vector<std::string>& prefixes) {
  std::map<int, ThreadCpu> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return comm.rfind(p, 0) == 0; })) {
      continue;
    }
    ThreadCpu c;
    std::uint64_t waited = 0;
    std::ifstream(base + "/schedstat") >> c.ns >> waited >> c.runs;
    out[std::atoi(e->d_name)] = c;
  }
  ::closedir(d);
  return out;
}

ThreadCpu cpu_between(const std::map<int, ThreadCpu>& a, const std::map<int, ThreadCpu>& b) {
  ThreadCpu sum;
  for (const auto& [tid, c] : b) {
    auto it = a.find(tid);
    sum.ns += c.ns - (it == a.end() ? 0 : std::min(c.ns, it->second.ns));
    sum.runs += c.runs - (it == a.end() ? 0 : std::min(c.runs, it->second.runs));
  }
  return sum;
}

std::unique_ptr<kivo_devsim::Device> emulator(unsigned rate_hz) {
  auto o = kivo_testing::emulator_options(std::move(kivo_devsim::parse_profile(profile(rate_hz))).value());
  o.record_limit = 16;
  return std::move(kivo_devsim::Device::start(std::move(o))).value();
}

struct Window {
  std::uint64_t wire = 0;       // frames the emulator put on the wire
  std::uint64_t delivered = 0;  // frames the reading threads got
  ThreadCpu cpu;                // of the receiving side
  ThreadCpu readers;            // of the reading threads alone
};

// Measures `span` once `streams` streams run and the reading side has had
// its first frames.
template <class Delivered>
Window measure(kivo_devsim::Device& sim, Delivered delivered, const std::vector<std::string>& threads,
               const std::string& readers, Clock::duration span) {
  while (delivered() < 1000) std::this_thread::sleep_for(1ms);
  const auto cpu0 = thread_cpu(threads);
  const auto readers0 = thread_cpu({readers});
  const auto wire0 = sim.stats().tx_frames;
  const auto got0 = delivered();
  std::this_thread::sleep_for(span);
  const auto got1 = delivered();
  const auto wire1 = sim.stats().tx_frames;
  const auto cpu1 = thread_cpu(threads);
  const auto readers1 = thread_cpu({readers});
  return {wire1 - wire0, got1 - got0, cpu_between(cpu0, cpu1), cpu_between(readers0, readers1)};
}

// A plain UDP socket under its own session, read by one thread.
Window plain_window(unsigned rate_hz, int streams, Clock::duration span) {
  auto sim = emulator(rate_hz);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sim->udp_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  timeval tv{0, 100000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto send = [&](std::vector<std::uint8_t> frame) { (void)::send(fd, frame.data(), frame.size(), 0); };
  auto encode = [](auto frame) {
    std::vector<std::uint8_t> out(proto::kMaxFrameLen);
    out.resize(frame.encode(out).value());
    return out;
  };
  send(encode(build_body_frame(proto::msg::kHello, 0, 1, 0, proto::HelloReqBody{1, 1000, 3}).value()));
  std::array<std::uint8_t, 2048> buf{};
  std::uint32_t session = 0;
  while (session == 0) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    auto f = proto::WireFrame::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (f && f->header.msg_type == proto::msg::kHelloResp) {
      session = proto::decode_response_body<proto::HelloRespBody>(f->payload()).value().session_id;
    }
  }
  for (int i = 0; i < streams; ++i) {
    const auto id = static_cast<std::uint16_t>(i + 1);
    send(encode(
        build_body_frame<CompactWireFrame, 32>(proto::msg::kSub, session, 2u + i, 0, proto::SubReqBody{1, 1, id, 100})
            .value()));
  }
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    pthread_setname_np(pthread_self(), "bench-plain");
    std::array<std::uint8_t, 2048> b{};
    while (!stop.load(std::memory_order_relaxed)) {
      if (::recv(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(kFrameLen)) {
        got.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  const auto w = measure(
      *sim, [&] { return got.load(std::memory_order_relaxed); }, {"bench-plain"}, "bench-plain", span);
  stop = true;
  reader.join();
  ::close(fd);
  return w;
}

// A connected client device; each raw stream read by a thread of its own.
Window client_window(unsigned rate_hz, int streams, Clock::duration span) {
  auto sim = emulator(rate_hz);
  device::ConnectOptions options;
  options.auto_time_sync_interval.reset();
  auto connection = device::ProtocolConnection::connect_udp(sim->udp_endpoint(), std::nullopt, options);
  DeviceIdentity id;
  id.name = "bench";
  auto dev = ClientDevice::create(DeviceBackend::native(std::move(connection).value()), std::move(id));
  if (!capability::negotiate_capabilities(dev).ok()) std::abort();
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    auto stream = dev->subscribe_raw(fmt::format("s{}", i));
    if (!stream) std::abort();
    readers.emplace_back([&, s = std::make_shared<stream::RawStream>(std::move(stream).value())] {
      pthread_setname_np(pthread_self(), "bench-user");
      while (!stop.load(std::memory_order_relaxed)) {
        auto m = s->receiver().blocking_recv();
        if (m) got.fetch_add(1, std::memory_order_relaxed);
        else if (m.error().is_closed()) return;
      }
    });
  }
  const auto w = measure(
      *sim, [&] { return got.load(std::memory_order_relaxed); }, {"kivo-link", "bench-user"}, "bench-user", span);
  stop = true;  // the streams keep coming: each reader sees it at its next frame
  for (auto& r : readers) r.join();
  return w;
}

void BM_ReceiveCpuPerFrame(benchmark::State& state) {
  double plain_ns = 0, client_ns = 0, plain_runs = 0, client_runs = 0, client_reader_ns = 0;
  std::uint64_t plain_n = 0, client_n = 0;
  for (auto _ : state) {
    const auto p = plain_window(20000, 1, 500ms);
    const auto c = client_window(20000, 1, 500ms);
    plain_ns += static_cast<double>(p.cpu.ns);
    client_ns += static_cast<double>(c.cpu.ns);
    plain_runs += static_cast<double>(p.cpu.runs);
    client_runs += static_cast<double>(c.cpu.runs);
    client_reader_ns += static_cast<double>(c.readers.ns);
    plain_n += p.delivered;
    client_n += c.delivered;
  }
  const double np = static_cast<double>(std::max<std::uint64_t>(1, plain_n));
  const double nc = static_cast<double>(std::max<std::uint64_t>(1, client_n));
  state.counters["plain_ns"] = plain_ns / np;
  state.counters["client_ns"] = client_ns / nc;
  state.counters["ratio"] = (client_ns / nc) / (plain_ns / np);
  state.counters["plain_runs"] = plain_runs / np;
  state.counters["client_runs"] = client_runs / nc;
  state.counters["client_reader_ns"] = client_reader_ns / nc;
}
BENCHMARK(BM_ReceiveCpuPerFrame)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DeliveredAt200k(benchmark::State& state) {
  std::uint64_t plain_wire = 0, plain_got = 0, client_wire = 0, client_got = 0;
  for (auto _ : state) {
    const auto p = plain_window(50000, 4, 500ms);
    const auto c = client_window(50000, 4, 500ms);
    plain_wire += p.wire;
    plain_got += p.delivered;
    client_wire += c.wire;
    client_got += c.delivered;
  }
  const double plain = static_cast<double>(plain_got) / static_cast<double>(std::max<std::uint64_t>(1, plain_wire));
  const double client = static_cast<double>(client_got) / static_cast<double>(std::max<std::uint64_t>(1, client_wire));
  state.counters["offered_k_per_s"] =
      static_cast<double>(plain_wire + client_wire) / (static_cast<double>(state.iterations()) * 2 * 500.0);
  state.counters["plain"] = plain;
  state.counters["client"] = client;
  state.counters["ratio"] = client / plain;
}
BENCHMARK(BM_DeliveredAt200k)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
