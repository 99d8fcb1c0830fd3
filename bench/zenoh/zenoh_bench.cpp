// Samples of 1.5 kB between two processes linked over TCP on 127.0.0.1: this
// process publishes, a zn-peer child counts them (throughput) or puts each one
// back (round trip). The in-process round trip is the baseline that the link
// adds to.
//
// BM_RoundTripVsTcp and BM_ThroughputVsTcp put the link next to plain TCP
// between the same two processes (the zn-peer's "tcp-echo" listener), the two
// alternated in one run; counter "ratio" is the link over TCP (round trip:
// time; throughput: messages per second).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <memory>
#include <thread>

#include "kivo_testing/zenoh/peer_process.hpp"
#include "kivo_zenoh/session.hpp"

namespace {

using namespace kivo::zenoh;
using namespace kivo::zenoh::testing;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 1500;

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

Bytes payload() { return Bytes(std::vector<std::uint8_t>(kPayload, 0x5a)); }

// This process's session listening on a loopback port, and a zn-peer connected to it.
struct Pair {
  Pair() {
    const int port = free_port();
    Config cfg;
    must(cfg.insert_json5("listen/endpoints", json5_quote_list(std::vector<std::string>{loopback_endpoint(port)})));
    must(cfg.insert_json5("scouting/multicast/enabled", "false"));
    local = must(Session::open(cfg));
    peer = std::make_unique<PeerProcess>(std::vector<std::string>{"--connect", loopback_endpoint(port)});
    if (!peer->ready()) throw std::runtime_error(peer->first_line());
  }
  // Waits until a subscriber of the peer matches `pub`.
  static void await_match(const Publisher& pub) {
    while (!must(pub.matching_status()).matching) std::this_thread::sleep_for(1ms);
  }
  std::optional<Session> local;
  std::unique_ptr<PeerProcess> peer;
};

// Samples per second from this process to the other, counted there in order.
void BM_SamplesToAnotherProcess(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  Pair pair;
  if (pair.peer->command("count zn/bench/tp") != "ok") return state.SkipWithError("count refused");
  auto pub = must(pair.local->declare_publisher("zn/bench/tp"));
  Pair::await_match(pub);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < batch; ++i, ++sent) {
      std::vector<std::uint8_t> v(kPayload, 0x5a);
      for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(sent >> (8 * k));
      if (!pub.put(Bytes(std::move(v))).ok()) return state.SkipWithError("put failed");
    }
    const std::string want = "counted " + std::to_string(sent) + " inorder";
    while (pair.peer->command("counted zn/bench/tp") != want) std::this_thread::sleep_for(200us);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kPayload));
  (void)pair.peer->quit();
}
BENCHMARK(BM_SamplesToAnotherProcess)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// One sample there and back: the zn-peer puts each sample it receives back.
void BM_RoundTripToAnotherProcess(benchmark::State& state) {
  Pair pair;
  if (pair.peer->command("echo zn/bench/ping zn/bench/pong") != "ok") return state.SkipWithError("echo refused");
  auto back = must(pair.local->declare_subscriber("zn/bench/pong"));
  auto pub = must(pair.local->declare_publisher("zn/bench/ping"));
  Pair::await_match(pub);
  const Bytes p = payload();
  for (int i = 0; i < 100; ++i) {  // warm-up, and the peer's publisher declared on its side
    (void)pub.put(p);
    (void)back.receiver().recv_for(5s);
  }
  for (auto _ : state) {
    if (!pub.put(p).ok()) return state.SkipWithError("put failed");
    if (!back.receiver().recv_for(5s)) return state.SkipWithError("no echo");
  }
  (void)pair.peer->quit();
}
BENCHMARK(BM_RoundTripToAnotherProcess)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The same round trip between two sessions of this process.
void BM_RoundTripInProcess(benchmark::State& state) {
  Config cfg;
  must(cfg.insert_json5("listen/endpoints", "[]"));
  must(cfg.insert_json5("scouting/multicast/enabled", "false"));
  Session a = must(Session::open(cfg));
  Session b = must(Session::open(cfg));
  auto echo =
      must(b.declare_subscriber("zn/bench/ping", [b](const Sample& s) { (void)b.put("zn/bench/pong", s.payload); }));
  auto back = must(a.declare_subscriber("zn/bench/pong"));
  const Bytes p = payload();
  for (auto _ : state) {
    if (!a.put("zn/bench/ping", p).ok()) return state.SkipWithError("put failed");
    if (!back.receiver().recv_for(5s)) return state.SkipWithError("no echo");
  }
}
BENCHMARK(BM_RoundTripInProcess)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// A TCP connection to the peer's "tcp-echo" listener, in messages of kPayload
// bytes; a message whose first byte is 1 comes back.
class TcpEcho {
 public:
  explicit TcpEcho(PeerProcess& peer) {
    peer.send("tcp-echo " + std::to_string(kPayload));
    const auto line = peer.take_prefix("tcp-echo ");
    if (!line) throw std::runtime_error("no tcp-echo listener");
    const std::string reply = line->text;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(reply.substr(9))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("tcp connect");
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    msg_.assign(kPayload, 0x5a);
  }
  ~TcpEcho() { ::close(fd_); }

  // One write of one message.
  bool send(bool echo) {
    msg_[0] = echo ? 1 : 0;
    return ::send(fd_, msg_.data(), msg_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg_.size());
  }
  bool await_echo() {
    std::vector<std::uint8_t> in(kPayload);
    for (std::size_t got = 0; got < in.size();) {
      const auto n = ::recv(fd_, in.data() + got, in.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> msg_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RoundTripVsTcp(benchmark::State& state) {
  Pair pair;
  if (pair.peer->command("echo zn/bench/ping zn/bench/pong") != "ok") return state.SkipWithError("echo refused");
  auto back = must(pair.local->declare_subscriber("zn/bench/pong"));
  auto pub = must(pair.local->declare_publisher("zn/bench/ping"));
  Pair::await_match(pub);
  auto tcp_link = std::make_unique<TcpEcho>(*pair.peer);
  TcpEcho& tcp = *tcp_link;
  const Bytes p = payload();
  for (int i = 0; i < 100; ++i) {
    (void)pub.put(p);
    (void)back.receiver().recv_for(5s);
    (void)tcp.send(true);
    (void)tcp.await_echo();
  }
  std::vector<double> link_us, tcp_us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!pub.put(p).ok()) return state.SkipWithError("put failed");
    if (!back.receiver().recv_for(5s)) return state.SkipWithError("no echo");
    link_us.push_back(seconds_since(t0) * 1e6);
    t0 = std::chrono::steady_clock::now();
    if (!tcp.send(true) || !tcp.await_echo()) return state.SkipWithError("tcp echo failed");
    tcp_us.push_back(seconds_since(t0) * 1e6);
  }
  const double l = median(link_us), t = median(tcp_us);
  state.counters["link_p50_us"] = l;
  state.counters["tcp_p50_us"] = t;
  state.counters["ratio"] = t > 0 ? l / t : 0.0;
  tcp_link.reset();  // the peer's TCP thread ends with the connection
  (void)pair.peer->quit();
}
BENCHMARK(BM_RoundTripVsTcp)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_ThroughputVsTcp(benchmark::State& state) {
  constexpr std::uint64_t kBatch = 10000;
  Pair pair;
  if (pair.peer->command("count zn/bench/tp") != "ok") return state.SkipWithError("count refused");
  auto pub = must(pair.local->declare_publisher("zn/bench/tp"));
  Pair::await_match(pub);
  auto tcp_link = std::make_unique<TcpEcho>(*pair.peer);
  TcpEcho& tcp = *tcp_link;
  std::uint64_t sent = 0;
  double link_s = 0, tcp_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kBatch; ++i, ++sent) {
      std::vector<std::uint8_t> v(kPayload, 0x5a);
      for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(sent >> (8 * k));
      if (!pub.put(Bytes(std::move(v))).ok()) return state.SkipWithError("put failed");
    }
    const std::string want = "counted " + std::to_string(sent) + " inorder";
    while (pair.peer->command("counted zn/bench/tp") != want) std::this_thread::sleep_for(200us);
    link_s += seconds_since(t0);
    // The same messages over TCP, one write each; the last comes back once
    // the peer has read them all.
    t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      if (!tcp.send(i + 1 == kBatch)) return state.SkipWithError("tcp send failed");
    }
    if (!tcp.await_echo()) return state.SkipWithError("tcp echo failed");
    tcp_s += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations() * kBatch);
  state.counters["link_k_per_s"] = n / link_s / 1000;
  state.counters["tcp_k_per_s"] = n / tcp_s / 1000;
  state.counters["ratio"] = tcp_s / link_s;
  tcp_link.reset();
  (void)pair.peer->quit();
}
BENCHMARK(BM_ThroughputVsTcp)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
