// A device (or anyone sending from its address) floods the client with
// STREAM_FRAGMENT frames that never complete: a raw UDP socket on loopback
// plays the device, the client side is a message actor over the UDP
// transport with four subscribed streams. Reports what the client holds:
// the peak of the reassembler's held bytes (link statistics) and the peak
// resident memory of this process (VmHWM), which contains both sides.
//
//   Arg 0: "fragment 0 of 64" on random stream ids nobody subscribed.
//   Arg 1: 63 of 64 fragments of messages on the subscribed streams.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kivo_client/frames.hpp"
#include "kivo_client/message/actor.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"

namespace {

using namespace kivo_client;
using message::SharedBytes;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;

constexpr std::size_t kBatch = 1000;

std::vector<std::uint8_t> fragment(std::uint16_t stream, std::uint64_t ts, std::uint16_t index) {
  proto::FragmentedStreamDataHeader h{};
  h.stream_id = stream;
  h.timestamp = ts;
  h.total_len = 64 * 1024;
  h.offset = index * 1024u;
  h.fragment_index = index;
  h.total_fragments = 64;
  auto payload = kivo_core::codec::encode_postcard(h);
  payload.resize(payload.size() + 1024, 0x5A);
  proto::WireFrame f(proto::WireHeader::make(proto::msg::kStreamFragment, 1, 0, 0));
  (void)f.set_payload(payload);
  std::vector<std::uint8_t> out(payload.size() + proto::kFrameOverhead);
  out.resize(f.encode(out).value());
  return out;
}

// The process's peak resident memory in MB.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

rt::Task<kivo::Result<std::unique_ptr<transport::UdpTransport>, TransportError>> open_udp(std::string where) {
  auto t = transport::udp::open(std::move(where), std::nullopt);
  auto r = co_await std::move(t);
  co_return r;
}

rt::Task<message::MessageActorHandle> start(std::unique_ptr<transport::Transport> t) {
  co_return message::MessageActor::spawn(std::move(t), message::ActorConfig::for_connection(3500, 3));
}

rt::Task<bool> register_stream(message::MessageActorHandle h, std::uint16_t id, message::StreamDispatcher d) {
  auto done = rt::oneshot::channel<kivo::Unit>();
  auto send = h.commands().send(
      message::ActorCommand{message::command::RegisterStream{id, std::move(d), std::move(done.first)}});
  auto queued = co_await send;
  if (!queued) co_return false;
  auto wait = done.second.recv();
  auto r = co_await wait;
  co_return r.ok();
}

// The raw "device" and the client's actor.
class Flood {
 public:
  Flood() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    auto t = runtime_.block_on(open_udp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)))).value();
    actor_.emplace(runtime_.block_on(start(std::move(t).value())).value());
    for (std::uint16_t id = 1; id <= 4; ++id) {
      (void)runtime_.block_on(register_stream(*actor_, id, rt::broadcast::channel<SharedBytes>(16).first));
    }
    // Any request tells the "device" where the client is.
    (void)runtime_.spawn(actor_->request_frame(build_request_frame(1, 3, 0, 5).value()));
    pollfd p{fd_, POLLIN, 0};
    std::uint8_t buf[1500];
    len = sizeof client_;
    if (::poll(&p, 1, 5000) == 1) {
      (void)::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client_), &len);
    }
  }
  ~Flood() { ::close(fd_); }

  void send(const std::vector<std::uint8_t>& frame) {
    (void)::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
  }
  const message::LinkStats& stats() const { return actor_->stats(); }

 private:
  rt::Runtime runtime_ =
      std::move(rt::Runtime::multi_thread({.thread_name = "kivo-flood", .worker_threads = 1})).value();
  int fd_ = -1;
  sockaddr_in client_{};
  std::optional<message::MessageActorHandle> actor_;
};

void BM_FragmentFlood(benchmark::State& state) {
  Flood flood;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint16_t> unsubscribed(5, 65535);
  std::uint64_t ts = 0;
  std::uint16_t index = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (state.range(0) == 0) {
        flood.send(fragment(unsubscribed(rng), ts++, 0));
      } else {
        flood.send(fragment(static_cast<std::uint16_t>(1 + ts % 4), ts, index));
        if (++index == 63) {
          index = 0;
          ++ts;
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["held_peak_MB"] = static_cast<double>(flood.stats().fragment_bytes_peak.load()) / 1e6;
  state.counters["dropped"] = static_cast<double>(flood.stats().fragments_dropped.load());
  state.counters["rss_peak_MB"] = peak_rss_mb();
}
BENCHMARK(BM_FragmentFlood)->Arg(0)->Arg(1)->UseRealTime()->MinTime(10.0);

}  // namespace
