// One glove's device streams through the C interface, against a plain UDP
// socket receiving the same streams from the same emulator.
//
// Each window starts a fresh emulator process (`kivo-devsim --profile glove`,
// UDP on 127.0.0.1, no discovery) and a fresh receiving process forked from
// this one, so the emulator's CPU is in neither figure and neither side
// inherits the other's threads. The receiving process is either
//   plain  one thread on a UDP socket that says HELLO, sends a SUB per stream
//          and counts the STREAM_DATA frames (header read, nothing decoded), or
//   per-stream  the plain receiver, handing each complete message to a
//          thread of its stream's own (a mutex-guarded queue and a condition
//          variable), which notes its arrival: the plain cost of one thread
//          per subscription, the C interface's threading rule; with the
//          computed topics (/1) it also hands as many empty messages per
//          device message as the C host had computed callbacks in the same
//          iteration, in turn to one further thread per computed topic, or
//   C      a C host: kivo_init, kivo_connect by address with the bridge off,
//          kivo_sub_open on every device stream with a callback that counts
//          the frames;
// the three kinds alternate. Once the receiver has had its first messages it
// measures its whole process's CPU time (CLOCK_PROCESS_CPUTIME_ID), context
// switches (getrusage) and thread runs (schedstat, every thread summed) over
// a window of wall time.
//
// Every receiver reaches the emulator through a UDP relay in this process,
// which notes when it passed each STREAM_DATA frame on; the receivers note
// when each payload reached them (the plain one on return from recv, the
// per-stream one on its stream's thread, the C one in its callback), so the latency of each side is measured from the
// same point and their difference is what the C path adds.
//
//   BM_GloveStreamsCpuPerMessage/0  the device streams only
//   BM_GloveStreamsCpuPerMessage/1  the device streams and the computed
//       topics of the glove that C hosts subscribe (imu_data/*, emf_poses,
//       hand_joint_angles, hand_skeleton, tip_poses, tactile_point_cloud,
//       tactile_residual, tactile_binary, tf, tf_static)
//   counters: plain_us and c_us (CPU per device message), ratio (c / plain),
//       plain_cs and c_cs (context switches per device message), plain_runs
//       and c_runs (thread runs per device message, every thread of the
//       process), plain_p50_us, plain_p99_us, c_p50_us, c_p99_us (latency
//       from the relay to the receiver) and added_p99_us (c - plain),
//       perstream_us, perstream_runs, perstream_p99_us (the per-stream
//       reference's), perstream_ratio (per-stream / plain), c_over_perstream
//       (C / per-stream),
//       msg_per_s (device messages as the C host received them),
//       computed_per_s (callbacks of the computed topics), streams (how many
//       subscriptions the C host had open), and for its three busiest thread
//       names c_<thread>_us and c_<thread>_runs: the C host's CPU and runs
//       per device message (the pump threads carry the host's own name,
//       "bench-host")
//
//   BM_SeveralDevices  one C host with 4 gloves and 2 second-generation hands
//       (an emulator and a relay each), every topic each device lists
//       subscribed: the host's CPU in % of one core, latency, lag reports
//       and resident memory at the start and the end of one window (3 s;
//       KIVO_BENCH_FLEET_SECONDS=180 for the long form)
//
// KIVO_BENCH_THREADS=1 prints each C window's threads on standard error;
// KIVO_BENCH_MEMORY=<seconds> prints the C host's resident memory and its
// allocator's figures (mallinfo2: in use, free, mapped, arenas) there every
// that many seconds of a window.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kivo_client/frames.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_sdk_c.h"
#include "thread_cpu.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace proto = kivo_core::proto;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 2s;
constexpr std::uint64_t kWarmUpMessages = 400;  // about half a second of the glove

// A subscribable resource of the glove profile: its path and resource id.
struct StreamResource {
  std::string path;
  std::uint16_t resource_id = 0;
};

// The glove's device streams: the profile's subscribable resources on the
// root node, numbered as the emulator numbers them (position + 1).
kivo_devsim::Profile device_profile(const std::string& name) {
  auto profile = kivo_devsim::load_profile(std::filesystem::path(KIVO_DEVSIM_PROFILES) / (name + ".json"));
  if (!profile) {
    std::fprintf(stderr, "glove_streams_bench: %s profile: %s\n", name.c_str(), profile.error().c_str());
    std::abort();
  }
  return std::move(profile).value();
}

std::vector<StreamResource> glove_streams() {
  const auto profile = device_profile("glove");
  std::vector<StreamResource> out;
  std::uint16_t id = 0;
  for (const auto& r : profile.resources) {
    if (std::find(r.nodes.begin(), r.nodes.end(), "") == r.nodes.end()) continue;
    ++id;
    if ((r.access & kivo_core::access::kSubscribe) != 0) out.push_back({r.path, id});
  }
  return out;
}

// The glove's computed topics that C hosts subscribe (the typed subscribe
// functions' topics).
const std::vector<std::string>& computed_topics() {
  static const std::vector<std::string> topics = {"imu_data/palm",
                                                  "imu_data/thumb",
                                                  "imu_data/index",
                                                  "imu_data/middle",
                                                  "imu_data/ring",
                                                  "imu_data/pinky",
                                                  "emf_poses",
                                                  "hand_joint_angles",
                                                  "hand_skeleton",
                                                  "tip_poses",
                                                  "tactile_point_cloud",
                                                  "tactile_residual",
                                                  "tactile_binary",
                                                  "tf",
                                                  "tf_static"};
  return topics;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------- latency

// A payload seen at a moment (CLOCK_MONOTONIC, the same in every process).
struct Arrival {
  std::uint64_t key = 0;
  std::uint64_t ns = 0;
};

// FNV-1a of a stream message's payload: what the relay and the receivers
// match arrivals by.
std::uint64_t payload_key(const std::uint8_t* data, std::size_t len) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < len; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h ^ len;
}

// The message payload of a STREAM_DATA frame (what a subscription's callback
// gets); none for any other frame.
std::optional<std::span<const std::uint8_t>> stream_payload(std::span<const std::uint8_t> frame) {
  auto h = proto::WireHeader::decode(frame);
  if (!h || h->msg_type != proto::msg::kStreamData) return std::nullopt;
  if (frame.size() < proto::kHeaderLen + h->payload_len) return std::nullopt;
  const auto payload = frame.subspan(proto::kHeaderLen, h->payload_len);
  auto sh = proto::decode_body<proto::StreamDataHeader>(payload);
  if (!sh) return std::nullopt;
  const std::size_t at = kivo_core::codec::postcard_size(*sh);
  if (at > payload.size()) return std::nullopt;
  return payload.subspan(at);
}

// The arrivals a receiving process noted during its window; any thread adds.
constexpr std::size_t kMaxArrivals = 8192;
// A long window keeps every stride-th arrival only; `salt` tells apart the
// same payload from different devices (each device's relay notes it salted
// alike).
struct Arrivals {
  std::atomic<bool> on{false};
  std::atomic<std::size_t> n{0};
  std::atomic<std::uint64_t> seen{0};
  std::uint64_t stride = 1;
  std::array<Arrival, kMaxArrivals> at{};
  void note(const std::uint8_t* data, std::size_t len, std::uint64_t salt = 0) {
    if (!on.load(std::memory_order_relaxed)) return;
    if (stride > 1 && seen.fetch_add(1, std::memory_order_relaxed) % stride != 0) return;
    const std::uint64_t ns = monotonic_ns();
    const std::size_t i = n.fetch_add(1, std::memory_order_relaxed);
    if (i < at.size()) at[i] = {payload_key(data, len) ^ salt, ns};
  }
  std::size_t count() const { return std::min(n.load(), at.size()); }
};
Arrivals g_arrivals;

// A UDP relay between a receiver and the emulator, on a thread of this
// (the benchmark's own) process: it passes every datagram on and notes when
// it passed each STREAM_DATA payload to the receiver.
class Relay {
 public:
  explicit Relay(std::uint16_t device_port, std::uint64_t salt = 0) : salt_(salt) {
    host_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    dev_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(host_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(host_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(device_port);
    if (::connect(dev_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    passed_.reserve(1u << 16);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop();
    ::close(host_fd_);
    ::close(dev_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  void stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // After stop(): each payload's latest passing.
  std::unordered_map<std::uint64_t, std::uint64_t> passed() const {
    std::unordered_map<std::uint64_t, std::uint64_t> out;
    for (const auto& a : passed_) out[a.key] = a.ns;
    return out;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "bench-relay");
    std::array<std::uint8_t, 2048> buf{};
    sockaddr_in host{};
    bool have_host = false;
    for (;;) {
      pollfd fds[3] = {{host_fd_, POLLIN, 0}, {dev_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      if (fds[0].revents != 0) {
        socklen_t len = sizeof host;
        const auto n =
            ::recvfrom(host_fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&host), &len);
        if (n > 0) {
          have_host = true;
          (void)::send(dev_fd_, buf.data(), static_cast<std::size_t>(n), 0);
        }
      }
      if (fds[1].revents != 0) {
        for (;;) {
          const auto n = ::recv(dev_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          if (!have_host) continue;
          (void)::sendto(host_fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&host),
                         sizeof host);
          const auto frame = std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n));
          if (auto data = stream_payload(frame))
            passed_.push_back({payload_key(data->data(), data->size()) ^ salt_, monotonic_ns()});
        }
      }
    }
  }

  int host_fd_ = -1;
  int dev_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::uint64_t salt_ = 0;
  std::vector<Arrival> passed_;
  std::thread thread_;
};

// ---------------------------------------------------------------- emulator process

struct Emulator {
  pid_t pid = -1;
  int out_fd = -1;
  std::uint16_t port = 0;

  explicit Emulator(const std::string& profile = "glove", const std::string& serial = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {KIVO_DEVSIM, "--profile", profile, "--no-pty", "--no-session-expiry"};
    if (!serial.empty()) args.insert(args.end(), {"--serial", serial});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, KIVO_DEVSIM, &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_fd = out[0];
    // "READY udp=127.0.0.1:PORT ..."
    std::string line;
    char c = 0;
    while (::read(out_fd, &c, 1) == 1 && c != '\n') line += c;
    const auto at = line.find("udp=127.0.0.1:");
    if (!line.starts_with("READY") || at == std::string::npos) {
      std::fprintf(stderr, "glove_streams_bench: emulator said '%s'\n", line.c_str());
      std::abort();
    }
    port = static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 14));
  }
  ~Emulator() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out_fd);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port); }
};

// ---------------------------------------------------------------- receiving process

struct ThreadGroup {
  char name[16] = {};
  kivo_bench::ThreadCpu cpu;
};

// What a receiving process measured over its window, sent to the parent.
struct WindowResult {
  std::uint64_t cpu_ns = 0;
  std::uint64_t messages = 0;
  std::uint64_t switches = 0;
  std::uint64_t runs = 0;
  std::uint64_t computed = 0;  // callbacks of the computed topics
  std::uint64_t wall_ns = 0;
  std::uint32_t streams = 0;
  std::uint64_t lagged = 0;  // lag reports the subscriptions had
  std::uint64_t rss_start_kb = 0;
  std::uint64_t rss_end_kb = 0;
  std::uint32_t groups = 0;
  std::array<ThreadGroup, 12> by_name{};
  char error[200] = {};
};

std::uint64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t context_switches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// Every thread's runs (times put on a CPU), threads that ended not counted.
std::uint64_t process_runs() {
  std::uint64_t n = 0;
  for (const auto& [tid, s] : kivo_bench::thread_samples()) n += s.cpu.runs;
  return n;
}

// The moment a window starts or ends.
struct Mark {
  Clock::time_point wall;
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;
  std::uint64_t runs = 0;
  std::uint64_t messages = 0;
  std::uint64_t computed = 0;
  static Mark now(std::uint64_t messages, std::uint64_t computed = 0) {
    return {Clock::now(), process_cpu_ns(), context_switches(), process_runs(), messages, computed};
  }
};

void fill(WindowResult& r, const Mark& a, const Mark& b) {
  r.cpu_ns = b.cpu_ns - a.cpu_ns;
  r.switches = b.switches - a.switches;
  r.runs = b.runs - a.runs;
  r.messages = b.messages - a.messages;
  r.computed = b.computed - a.computed;
  r.wall_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(b.wall - a.wall).count());
}

template <class... Args>
void set_error(WindowResult& r, fmt::format_string<Args...> f, Args&&... args) {
  const auto text = fmt::format(f, std::forward<Args>(args)...);
  std::snprintf(r.error, sizeof r.error, "%s", text.c_str());
}

template <class Frame>
std::vector<std::uint8_t> encoded(Frame f) {
  std::vector<std::uint8_t> out(proto::kMaxFrameLen);
  out.resize(f.encode(out).value());
  return out;
}

// The last fragment of a fragmented stream message: where its message is
// complete.
bool last_fragment(std::span<const std::uint8_t> frame) {
  auto h = proto::WireHeader::decode(frame);
  if (!h || h->msg_type != proto::msg::kStreamFragment) return false;
  if (frame.size() < proto::kHeaderLen + h->payload_len) return false;
  auto fh = proto::decode_body<proto::FragmentedStreamDataHeader>(frame.subspan(proto::kHeaderLen, h->payload_len));
  return fh && fh->fragment_index + 1 == fh->total_fragments;
}

// The stream id of a STREAM_DATA or STREAM_FRAGMENT frame (both bodies start
// with it).
std::optional<std::uint16_t> stream_id_of(std::span<const std::uint8_t> frame) {
  auto h = proto::WireHeader::decode(frame);
  if (!h || frame.size() < proto::kHeaderLen + h->payload_len) return std::nullopt;
  if (h->msg_type != proto::msg::kStreamData && h->msg_type != proto::msg::kStreamFragment) return std::nullopt;
  auto sh = proto::decode_body<proto::StreamDataHeader>(frame.subspan(proto::kHeaderLen, h->payload_len));
  if (!sh) return std::nullopt;
  return sh->stream_id;
}

// The plain reference of one thread per subscription: a thread of its own
// for each stream, handed every complete message of its stream by the socket
// thread through a mutex-guarded queue and a condition variable; it notes
// the arrival (as a C callback would) and waits again.
class StreamThreads {
 public:
  StreamThreads() = default;
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;
  ~StreamThreads() {
    for (auto& s : slots_) {
      {
        std::lock_guard lk(s->m);
        s->stop = true;
      }
      s->cv.notify_one();
    }
    for (auto& s : slots_) s->thread.join();
  }

  // Hands a message (a STREAM_DATA payload; empty for a fragmented one) to
  // its stream's thread, starting the thread at the stream's first message.
  void hand(std::uint16_t stream, std::span<const std::uint8_t> payload) {
    auto& slot = by_stream_[stream];
    if (!slot) slot = start();
    push(*slot, payload);
  }

  // Hands an empty message to the next of `n` further threads in turn (the
  // stand-ins of computed topics' subscriptions), starting them at the first.
  void hand_further(std::size_t n) {
    while (further_.size() < n) further_.push_back(start());
    push(*further_[next_further_], {});
    next_further_ = (next_further_ + 1) % n;
  }

 private:
  struct Slot;

  Slot* start() {
    slots_.push_back(std::make_unique<Slot>());
    Slot* slot = slots_.back().get();
    slot->thread = std::thread([slot] { serve(*slot); });
    return slot;
  }

  static void push(Slot& slot, std::span<const std::uint8_t> payload) {
    {
      std::lock_guard lk(slot.m);
      slot.queue.emplace_back(payload.begin(), payload.end());
    }
    slot.cv.notify_one();
  }

  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<std::uint8_t>> queue;
    bool stop = false;
    std::thread thread;
  };

  static void serve(Slot& s) {
    std::unique_lock lk(s.m);
    for (;;) {
      s.cv.wait(lk, [&] { return s.stop || !s.queue.empty(); });
      if (s.stop) return;
      while (!s.queue.empty()) {
        std::vector<std::uint8_t> payload = std::move(s.queue.front());
        s.queue.pop_front();
        lk.unlock();
        if (!payload.empty()) g_arrivals.note(payload.data(), payload.size());
        lk.lock();
      }
    }
  }

  std::unordered_map<std::uint16_t, Slot*> by_stream_;
  std::vector<Slot*> further_;
  std::size_t next_further_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// What the per-stream reference hands on besides each message: per device
// message `per_message` further hand-offs (on average), spread over
// `threads` further threads.
struct FurtherHandOffs {
  std::size_t threads = 0;
  double per_message = 0;
};

// The plain receiver: one socket, one thread (this one); with `per_stream`,
// also a thread per stream that each complete message is handed to, and the
// `further` hand-offs.
WindowResult plain_window(std::uint16_t port, const std::vector<StreamResource>& streams, bool per_stream,
                          FurtherHandOffs further = {}) {
  WindowResult r;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    set_error(r, "connect: {}", std::strerror(errno));
    return r;
  }
  timeval tv{0, 200000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto send = [&](const std::vector<std::uint8_t>& frame) { (void)::send(fd, frame.data(), frame.size(), 0); };
  send(encoded(kivo_client::build_body_frame(proto::msg::kHello, 0, 1, 0, proto::HelloReqBody{1, 1000, 3}).value()));
  std::array<std::uint8_t, 2048> buf{};
  std::uint32_t session = 0;
  for (int tries = 0; session == 0 && tries < 25; ++tries) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto f = proto::WireFrame::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (f && f->header.msg_type == proto::msg::kHelloResp) {
      session = proto::decode_response_body<proto::HelloRespBody>(f->payload()).value().session_id;
    }
  }
  if (session == 0) {
    set_error(r, "no HELLO answer");
    return r;
  }
  std::uint16_t request = 2;
  for (const auto& s : streams) {
    send(encoded(kivo_client::build_body_frame<proto::CompactWireFrame, 32>(
                     proto::msg::kSub, session, request, 0, proto::SubReqBody{1, request, s.resource_id, 100})
                     .value()));
    ++request;
  }
  r.streams = static_cast<std::uint32_t>(streams.size());
  std::uint64_t messages = 0;
  std::optional<Mark> start;
  StreamThreads threads;
  double further_due = 0;
  for (;;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      const std::span<const std::uint8_t> frame(buf.data(), static_cast<std::size_t>(n));
      auto h = proto::WireHeader::decode(frame);
      if (h && (h->msg_type == proto::msg::kStreamData || h->msg_type == proto::msg::kStreamFragment)) ++messages;
      const auto data = stream_payload(frame);
      if (!per_stream) {
        if (data) g_arrivals.note(data->data(), data->size());
      } else if (const auto id = stream_id_of(frame); id && (data || last_fragment(frame))) {
        threads.hand(*id, data ? *data : std::span<const std::uint8_t>{});
        for (further_due += further.per_message; further.threads > 0 && further_due >= 1.0; further_due -= 1.0) {
          threads.hand_further(further.threads);
        }
      }
    }
    if (!start) {
      if (messages >= kWarmUpMessages) {
        start = Mark::now(messages);
        g_arrivals.on = true;
      }
    } else if (Clock::now() - start->wall >= kWindow) {
      g_arrivals.on = false;
      fill(r, *start, Mark::now(messages));
      break;
    }
  }
  ::close(fd);
  return r;
}

// One C subscription's count.
struct Counted {
  bool device_stream = true;  // false for a computed topic
  std::uint64_t salt = 0;     // its device's
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> lagged{0};
  std::atomic<std::uint64_t> ends{0};
};

void count_frame(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t, std::uint64_t,
                 void* user) {
  auto* c = static_cast<Counted*>(user);
  if (status == KIVO_SUB_MESSAGE) {
    if (c->device_stream) g_arrivals.note(data, len, c->salt);
    c->messages.fetch_add(1, std::memory_order_relaxed);
  } else if (status == KIVO_SUB_LAGGED) {
    c->lagged.fetch_add(1, std::memory_order_relaxed);
  } else {
    c->ends.fetch_add(1, std::memory_order_relaxed);
  }
}

// A device's own topics as its profile has them: the subscribable ones and
// those that can only be published to.
struct OwnTopics {
  std::vector<std::string> streams;
  std::vector<std::string> publish_only;
};

OwnTopics own_topics(const std::string& profile) {
  OwnTopics out;
  for (const auto& r : device_profile(profile).resources) {
    if ((r.access & kivo_core::access::kSubscribe) != 0) {
      out.streams.push_back(r.path);
    } else if ((r.access & kivo_core::access::kPublish) != 0) {
      out.publish_only.push_back(r.path);
    }
  }
  return out;
}

// The salt of the arrivals of the i-th device of several.
std::uint64_t fleet_salt(std::size_t i) { return (i + 1) * 0x9e3779b97f4a7c15ull; }

// The C host. Returns after its window; the teardown follows in the caller.
struct CHost {
  std::vector<KivoDevice*> devs;
  std::vector<KivoSubscription*> subs;
  std::vector<std::unique_ptr<Counted>> counts;
  bool initialised = false;

  std::uint64_t total(bool device_streams = true) const {
    std::uint64_t n = 0;
    for (const auto& c : counts) {
      if (c->device_stream == device_streams) n += c->messages.load(std::memory_order_relaxed);
    }
    return n;
  }

  bool init(WindowResult& r) {
    const std::uint32_t level = 2;
    initialised = kivo_init(&level) == KIVO_OK;
    if (initialised) return true;
    set_error(r, "kivo_init: {}", kivo_last_error());
    return false;
  }

  KivoDevice* connect(WindowResult& r, const std::string& address, const std::string& alias) {
    KivoConnectOptions options;
    kivo_connect_options_default(&options);
    options.enable_bridge = false;
    const KivoConnectTarget target = {1, address.c_str()};
    KivoDevice* dev = nullptr;
    if (kivo_connect(&target, alias.c_str(), &options, &dev) != KIVO_OK) {
      set_error(r, "kivo_connect {}: {}", alias, kivo_last_error());
      return nullptr;
    }
    devs.push_back(dev);
    return dev;
  }

  bool open(WindowResult& r, KivoDevice* dev, const std::string& path, bool device_stream, std::uint64_t salt = 0) {
    counts.push_back(std::make_unique<Counted>());
    counts.back()->device_stream = device_stream;
    counts.back()->salt = salt;
    KivoSubscription* sub = nullptr;
    if (kivo_sub_open(dev, path.c_str(), count_frame, counts.back().get(), &sub) != KIVO_OK) {
      set_error(r, "kivo_sub_open {}: {}", path, kivo_last_error());
      return false;
    }
    subs.push_back(sub);
    return true;
  }

  // After `warm_up` device messages, one window of `length`: the process's
  // CPU, its busiest threads, the lag reports and the resident memory at
  // both ends.
  void measure(WindowResult& r, std::uint64_t warm_up, std::chrono::nanoseconds length) {
    r.streams = static_cast<std::uint32_t>(subs.size());
    while (total() < warm_up) std::this_thread::sleep_for(5ms);
    const auto threads0 = kivo_bench::thread_samples();
    const auto start = Mark::now(total(), total(false));
    const auto lagged0 = lagged();
    r.rss_start_kb = resident_kb();
    g_arrivals.on = true;
    sample_memory(length);
    g_arrivals.on = false;
    const auto end = Mark::now(total(), total(false));
    const auto threads1 = kivo_bench::thread_samples();
    r.rss_end_kb = resident_kb();
    r.lagged = lagged() - lagged0;
    fill(r, start, end);
    std::vector<std::pair<std::string, kivo_bench::ThreadCpu>> groups;
    for (const auto& g : kivo_bench::cpu_by_name(threads0, threads1)) groups.push_back(g);
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
    for (const auto& [name, cpu] : groups) {
      if (r.groups == r.by_name.size()) break;
      auto& g = r.by_name[r.groups++];
      std::snprintf(g.name, sizeof g.name, "%s", name.c_str());
      g.cpu = cpu;
    }
  }

  std::uint64_t lagged() const {
    std::uint64_t n = 0;
    for (const auto& c : counts) n += c->lagged.load(std::memory_order_relaxed);
    return n;
  }

  // Waits out the window; with KIVO_BENCH_MEMORY=<seconds> prints the
  // resident memory and the allocator's figures (mallinfo2) on standard
  // error every that many seconds.
  static void sample_memory(std::chrono::nanoseconds length) {
    const char* v = std::getenv("KIVO_BENCH_MEMORY");
    const long every = v != nullptr ? std::atol(v) : 0;
    if (every <= 0) {
      std::this_thread::sleep_for(length);
      return;
    }
    const auto start = Clock::now();
    for (;;) {
      const auto at = Clock::now() - start;
      const auto m = ::mallinfo2();
      std::fprintf(stderr,
                   "memory t=%4llds rss=%7.2f MiB heap_used=%7.2f MiB heap_free=%6.2f MiB mmapped=%6.2f MiB "
                   "arena=%7.2f MiB\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(at).count()),
                   static_cast<double>(resident_kb()) / 1024.0, static_cast<double>(m.uordblks) / 1048576.0,
                   static_cast<double>(m.fordblks) / 1048576.0, static_cast<double>(m.hblkhd) / 1048576.0,
                   static_cast<double>(m.arena) / 1048576.0);
      if (at >= length) return;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::seconds(every), length - at));
    }
  }

  static std::uint64_t resident_kb() {
    std::uint64_t pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%" SCNu64 " %" SCNu64, &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  }

  // One glove: its device streams, and with `computed` the computed topics.
  WindowResult run(const std::string& address, const std::vector<StreamResource>& streams, bool computed) {
    WindowResult r;
    if (!init(r)) return r;
    KivoDevice* dev = connect(r, address, "bench");
    if (dev == nullptr) return r;
    for (const auto& s : streams) {
      if (!open(r, dev, s.path, true)) return r;
    }
    for (const auto& path : computed ? computed_topics() : std::vector<std::string>{}) {
      if (!open(r, dev, path, false)) return r;
    }
    measure(r, kWarmUpMessages, kWindow);
    return r;
  }

  // Several devices, every topic each lists subscribed (its own streams and
  // the topics computed for it); `own[i]` are device i's own topics.
  WindowResult run_fleet(const std::vector<std::string>& addresses, const std::vector<OwnTopics>& own,
                         std::chrono::nanoseconds length) {
    WindowResult r;
    if (!init(r)) return r;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      KivoDevice* dev = connect(r, addresses[i], fmt::format("dev{}", i));
      if (dev == nullptr) return r;
      KivoTopicInfo* topics = nullptr;
      std::size_t n = 0;
      if (kivo_dev_list_topics(dev, &topics, &n) != KIVO_OK) {
        set_error(r, "kivo_dev_list_topics: {}", kivo_last_error());
        return r;
      }
      bool opened = true;
      for (std::size_t t = 0; opened && t < n; ++t) {
        if (topics[t].path == nullptr) continue;
        const std::string path = topics[t].path;
        const auto& mine = own[i];
        if (std::find(mine.publish_only.begin(), mine.publish_only.end(), path) != mine.publish_only.end()) continue;
        const bool device_stream = std::find(mine.streams.begin(), mine.streams.end(), path) != mine.streams.end();
        opened = open(r, dev, path, device_stream, fleet_salt(i));
      }
      kivo_topic_array_free(topics, n);
      if (!opened) return r;
    }
    measure(r, kWarmUpMessages * addresses.size(), length);
    return r;
  }

  void tear_down() {
    for (auto* s : subs) kivo_sub_close(s);
    for (auto* dev : devs) {
      (void)kivo_dev_disconnect(dev);
      kivo_dev_release(dev);
    }
    if (initialised) kivo_shutdown();
  }
};

enum class Side { Plain, PerStream, C };

// A window's result and its latencies (ns, sorted).
struct Window {
  WindowResult r;
  std::vector<std::uint64_t> latency;
};

// Runs `receive` (which returns a WindowResult) in a forked receiving
// process with a private home, then stops the relays and matches the
// arrivals it noted with their passings.
template <class Receive>
Window receive_in_child(Receive receive, const std::vector<std::unique_ptr<Relay>>& relays) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(fds[0]);
    pthread_setname_np(pthread_self(), "bench-host");
    // The SDK writes under the home directory: a private one, and no telemetry.
    char home[] = "/tmp/kivo-glove-bench-XXXXXX";
    if (::mkdtemp(home) != nullptr) ::setenv("HOME", home, 1);
    ::setenv("KIVO_TELEMETRY_DISABLE", "1", 1);
    CHost host;
    const WindowResult r = receive(host);
    (void)!::write(fds[1], &r, sizeof r);
    const std::size_t n = g_arrivals.count();
    (void)!::write(fds[1], &n, sizeof n);
    (void)!::write(fds[1], g_arrivals.at.data(), n * sizeof(Arrival));
    ::close(fds[1]);
    host.tear_down();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    ::_exit(0);
  }
  ::close(fds[1]);
  auto read_all = [&](void* to, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
      const auto n = ::read(fds[0], static_cast<char*>(to) + got, len - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got == len;
  };
  Window w;
  std::size_t n = 0;
  const bool complete = read_all(&w.r, sizeof w.r) && read_all(&n, sizeof n) && n <= kMaxArrivals;
  std::vector<Arrival> arrivals(complete ? n : 0);
  const bool got = complete && read_all(arrivals.data(), n * sizeof(Arrival));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got) set_error(w.r, "the receiving process ended without a result (status {})", status);
  std::unordered_map<std::uint64_t, std::uint64_t> passed;
  for (const auto& relay : relays) {
    relay->stop();
    passed.merge(relay->passed());
  }
  for (const auto& a : arrivals) {
    const auto it = passed.find(a.key);
    if (it != passed.end() && a.ns >= it->second) w.latency.push_back(a.ns - it->second);
  }
  std::sort(w.latency.begin(), w.latency.end());
  return w;
}

// One glove window of either side.
Window window(Side side, const std::vector<StreamResource>& streams, bool computed, FurtherHandOffs further = {}) {
  Emulator sim;
  std::vector<std::unique_ptr<Relay>> relays;
  relays.push_back(std::make_unique<Relay>(sim.port));
  const auto& relay = *relays.front();
  return receive_in_child(
      [&](CHost& host) {
        return side == Side::C ? host.run(relay.address(), streams, computed)
                               : plain_window(relay.port(), streams, side == Side::PerStream, further);
      },
      relays);
}

// The q-quantile (0..1) of sorted values, in microseconds.
double quantile_us(const std::vector<std::uint64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[i]) / 1e3;
}

void BM_GloveStreamsCpuPerMessage(benchmark::State& state) {
  const auto streams = glove_streams();
  const bool computed = state.range(0) != 0;
  double plain_ns = 0, c_ns = 0, plain_cs = 0, c_cs = 0, c_wall = 0, plain_runs = 0, c_runs = 0;
  double ps_ns = 0, ps_runs = 0;
  std::uint64_t plain_n = 0, c_n = 0, c_computed = 0, open = 0, ps_n = 0;
  std::vector<std::uint64_t> plain_latency, c_latency, ps_latency;
  std::map<std::string, double> by_thread, runs_by_thread;
  const bool print_threads = std::getenv("KIVO_BENCH_THREADS") != nullptr;
  for (auto _ : state) {
    auto pw = window(Side::Plain, streams, computed);
    auto cw = window(Side::C, streams, computed);
    // With the computed topics, the reference makes as many further
    // hand-offs per device message as the C host had computed callbacks, over
    // as many threads as it had computed subscriptions.
    FurtherHandOffs further;
    if (computed && cw.r.messages > 0) {
      further.threads = computed_topics().size();
      further.per_message = static_cast<double>(cw.r.computed) / static_cast<double>(cw.r.messages);
    }
    auto sw = window(Side::PerStream, streams, computed, further);
    const auto& p = pw.r;
    const auto& ps = sw.r;
    const auto& c = cw.r;
    plain_latency.insert(plain_latency.end(), pw.latency.begin(), pw.latency.end());
    ps_latency.insert(ps_latency.end(), sw.latency.begin(), sw.latency.end());
    c_latency.insert(c_latency.end(), cw.latency.begin(), cw.latency.end());
    for (const auto* w : {&p, &ps, &c}) {
      if (w->error[0] != 0) {
        state.SkipWithError(w->error);
        return;
      }
    }
    plain_ns += static_cast<double>(p.cpu_ns);
    plain_cs += static_cast<double>(p.switches);
    plain_n += p.messages;
    ps_ns += static_cast<double>(ps.cpu_ns);
    ps_runs += static_cast<double>(ps.runs);
    ps_n += ps.messages;
    c_ns += static_cast<double>(c.cpu_ns);
    c_cs += static_cast<double>(c.switches);
    c_n += c.messages;
    c_computed += c.computed;
    plain_runs += static_cast<double>(p.runs);
    c_runs += static_cast<double>(c.runs);
    c_wall += static_cast<double>(c.wall_ns);
    open = c.streams;
    for (std::uint32_t i = 0; i < c.groups; ++i) {
      by_thread[c.by_name[i].name] += static_cast<double>(c.by_name[i].cpu.ns);
      runs_by_thread[c.by_name[i].name] += static_cast<double>(c.by_name[i].cpu.runs);
      if (print_threads) {
        std::fprintf(
            stderr, "  %-16s %8.1f us/msg %6.2f runs/msg\n", c.by_name[i].name,
            static_cast<double>(c.by_name[i].cpu.ns) / 1e3 /
                static_cast<double>(std::max<std::uint64_t>(1, c.messages)),
            static_cast<double>(c.by_name[i].cpu.runs) / static_cast<double>(std::max<std::uint64_t>(1, c.messages)));
      }
    }
    if (print_threads) {
      std::fprintf(stderr, "plain %.1f us/msg, C %.1f us/msg (%llu / %llu messages)\n",
                   static_cast<double>(p.cpu_ns) / 1e3 / static_cast<double>(std::max<std::uint64_t>(1, p.messages)),
                   static_cast<double>(c.cpu_ns) / 1e3 / static_cast<double>(std::max<std::uint64_t>(1, c.messages)),
                   static_cast<unsigned long long>(p.messages), static_cast<unsigned long long>(c.messages));
    }
  }
  const double np = static_cast<double>(std::max<std::uint64_t>(1, plain_n));
  const double nc = static_cast<double>(std::max<std::uint64_t>(1, c_n));
  state.counters["plain_us"] = plain_ns / np / 1e3;
  state.counters["c_us"] = c_ns / nc / 1e3;
  state.counters["ratio"] = (c_ns / nc) / (plain_ns / np);
  state.counters["plain_cs"] = plain_cs / np;
  state.counters["c_cs"] = c_cs / nc;
  state.counters["plain_runs"] = plain_runs / np;
  state.counters["c_runs"] = c_runs / nc;
  const double ns = static_cast<double>(std::max<std::uint64_t>(1, ps_n));
  state.counters["perstream_us"] = ps_ns / ns / 1e3;
  state.counters["perstream_ratio"] = (ps_ns / ns) / (plain_ns / np);
  state.counters["c_over_perstream"] = (c_ns / nc) / (ps_ns / ns);
  state.counters["perstream_runs"] = ps_runs / ns;
  std::sort(plain_latency.begin(), plain_latency.end());
  std::sort(ps_latency.begin(), ps_latency.end());
  std::sort(c_latency.begin(), c_latency.end());
  state.counters["perstream_p99_us"] = quantile_us(ps_latency, 0.99);
  state.counters["plain_p50_us"] = quantile_us(plain_latency, 0.5);
  state.counters["plain_p99_us"] = quantile_us(plain_latency, 0.99);
  state.counters["c_p50_us"] = quantile_us(c_latency, 0.5);
  state.counters["c_p99_us"] = quantile_us(c_latency, 0.99);
  state.counters["added_p99_us"] = quantile_us(c_latency, 0.99) - quantile_us(plain_latency, 0.99);
  state.counters["latency_samples"] = static_cast<double>(c_latency.size());
  state.counters["msg_per_s"] = static_cast<double>(c_n) / (c_wall / 1e9);
  state.counters["computed_per_s"] = static_cast<double>(c_computed) / (c_wall / 1e9);
  state.counters["streams"] = static_cast<double>(open);
  std::vector<std::pair<std::string, double>> top(by_thread.begin(), by_thread.end());
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < top.size() && i < 3; ++i) {
    state.counters["c_" + top[i].first + "_us"] = top[i].second / nc / 1e3;
    state.counters["c_" + top[i].first + "_runs"] = runs_by_thread[top[i].first] / nc;
  }
}
BENCHMARK(BM_GloveStreamsCpuPerMessage)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

// ---------------------------------------------------------------- several devices

// The devices of the several-device window: profile and serial number.
struct FleetMember {
  std::string profile;
  std::string serial;
};

std::vector<FleetMember> fleet() {
  std::vector<FleetMember> out;
  for (int i = 1; i <= 4; ++i) out.push_back({"glove", fmt::format("GLV00000000001{:02}", i)});
  for (int i = 1; i <= 2; ++i) out.push_back({"hand2", fmt::format("HND00000000002{:02}", i)});
  return out;
}

// The window's length: KIVO_BENCH_FLEET_SECONDS (180 for the long form),
// else a short one.
std::chrono::seconds fleet_window_length() {
  const char* v = std::getenv("KIVO_BENCH_FLEET_SECONDS");
  const long s = v != nullptr ? std::atol(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 3);
}

// One C host with every member connected through a relay of its own; the
// arrivals a long window keeps are spread over it.
Window fleet_window(std::chrono::seconds length) {
  const auto members = fleet();
  std::vector<std::unique_ptr<Emulator>> sims;
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::string> addresses;
  std::vector<OwnTopics> own;
  for (std::size_t i = 0; i < members.size(); ++i) {
    sims.push_back(std::make_unique<Emulator>(members[i].profile, members[i].serial));
    relays.push_back(std::make_unique<Relay>(sims.back()->port, fleet_salt(i)));
    addresses.push_back(relays.back()->address());
    own.push_back(own_topics(members[i].profile));
  }
  return receive_in_child(
      [&](CHost& host) {
        // About 1000 device messages a second from each member.
        const auto expected = static_cast<std::uint64_t>(length.count()) * 1000 * members.size();
        g_arrivals.stride = std::max<std::uint64_t>(1, expected / kMaxArrivals + 1);
        return host.run_fleet(addresses, own, length);
      },
      relays);
}

// 4 gloves and 2 second-generation hands on one C host, every topic each
// device lists subscribed. Counters: cpu_pct (the host's CPU, % of one
// core), msg_per_s and computed_per_s (callbacks of the devices' own streams
// and of the computed topics), p50_us / p99_us (relay to callback, the
// devices' own streams), lagged (lag reports), rss_start_mb / rss_end_mb
// (the host's resident memory at the window's ends), subscriptions, and the
// three busiest thread names' share (<thread>_pct).
void BM_SeveralDevices(benchmark::State& state) {
  const auto length = fleet_window_length();
  for (auto _ : state) {
    const auto w = fleet_window(length);
    const auto& r = w.r;
    if (r.error[0] != 0) {
      state.SkipWithError(r.error);
      return;
    }
    const double wall = static_cast<double>(std::max<std::uint64_t>(1, r.wall_ns));
    state.counters["cpu_pct"] = 100.0 * static_cast<double>(r.cpu_ns) / wall;
    state.counters["msg_per_s"] = static_cast<double>(r.messages) / (wall / 1e9);
    state.counters["computed_per_s"] = static_cast<double>(r.computed) / (wall / 1e9);
    state.counters["p50_us"] = quantile_us(w.latency, 0.5);
    state.counters["p99_us"] = quantile_us(w.latency, 0.99);
    state.counters["latency_samples"] = static_cast<double>(w.latency.size());
    state.counters["lagged"] = static_cast<double>(r.lagged);
    state.counters["rss_start_mb"] = static_cast<double>(r.rss_start_kb) / 1024.0;
    state.counters["rss_end_mb"] = static_cast<double>(r.rss_end_kb) / 1024.0;
    state.counters["subscriptions"] = r.streams;
    for (std::uint32_t i = 0; i < r.groups && i < 3; ++i) {
      state.counters[std::string(r.by_name[i].name) + "_pct"] = 100.0 * static_cast<double>(r.by_name[i].cpu.ns) / wall;
    }
  }
}
BENCHMARK(BM_SeveralDevices)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
