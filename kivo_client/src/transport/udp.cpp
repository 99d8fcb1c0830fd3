#include "kivo_client/transport/udp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "kivo_client/log_targets.hpp"
#include "kivo_rt/io.hpp"
#include "kivo_rt/log.hpp"
#include "log_text.hpp"
#include "transport/net.hpp"

namespace kivo_client::transport {
namespace {
namespace io = kivo::rt::io;
}  // namespace

namespace {

// The descriptors and receive buffers of one socket, shared by the transport
// (the actor's receives, on a runtime worker) and a plain thread that reads in
// its turn: the last of them closes the descriptors.
struct UdpReading final : ThreadReading {
  // Datagrams read by one system call, at most, and the room for each (a
  // longer one is cut to it).
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kSlotSize = 2048;
  // The tags of the read set's two members.
  static constexpr std::uint32_t kSocketTag = 0;
  static constexpr std::uint32_t kKickTag = 1;

  enum class Role { None, Actor, Thread };

  UdpReading() {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {slots[i].data(), kSlotSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  UdpReading(const UdpReading&) = delete;
  UdpReading& operator=(const UdpReading&) = delete;
  ~UdpReading() override {
    for (int fd : {sock, read_set, write_set, wake, kick}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Takes the socket (connected) and makes the sets and event descriptors.
  kivo::Result<kivo::Unit, std::string> open(int fd) {
    sock = fd;
    read_set = ::epoll_create1(EPOLL_CLOEXEC);
    write_set = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    kick = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (read_set < 0 || write_set < 0 || wake < 0 || kick < 0) return kivo::err(net::errno_text(errno));
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return kivo::err(net::errno_text(errno));
    epoll_event in{};
    in.events = EPOLLIN | EPOLLONESHOT;  // armed: nobody holds the role yet
    in.data.u32 = kSocketTag;
    epoll_event k{};
    k.events = EPOLLIN;
    k.data.u32 = kKickTag;
    epoll_event out{};
    out.events = EPOLLONESHOT;  // armed only while a send waits for room
    if (::epoll_ctl(read_set, EPOLL_CTL_ADD, sock, &in) != 0 || ::epoll_ctl(read_set, EPOLL_CTL_ADD, kick, &k) != 0 ||
        ::epoll_ctl(write_set, EPOLL_CTL_ADD, sock, &out) != 0) {
      return kivo::err(net::errno_text(errno));
    }
    return kivo::Unit{};
  }

  // Under `m`: the socket's registration in the read set, armed (a datagram,
  // or one already waiting, makes the set readable once) or not.
  void arm_locked(bool armed) {
    epoll_event ev{};
    ev.events = armed ? (EPOLLIN | EPOLLONESHOT) : EPOLLONESHOT;
    ev.data.u32 = kSocketTag;
    (void)::epoll_ctl(read_set, EPOLL_CTL_MOD, sock, &ev);
  }
  // Gives the role back; the registration is armed again, so a datagram
  // that came meanwhile makes the set readable at once.
  void give_back() {
    std::lock_guard lk(m);
    role = Role::None;
    if (!closed.load(std::memory_order_relaxed)) arm_locked(true);
  }
  static void signal(int fd) noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  static void reset(int fd) noexcept {
    std::uint64_t v = 0;
    (void)!::read(fd, &v, sizeof v);
  }

  // A batch into the slots: how many, 0 when the socket is empty, or the
  // errno of a failure.
  kivo::Result<std::size_t, int> read_batch() {
    for (;;) {
      const int n = ::recvmmsg(sock, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        next = 0;
        count = static_cast<std::size_t>(n);
        return count;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::size_t{0};
      return kivo::err(e);
    }
  }

  bool read_until(Sink sink, void* sink_arg, Done done, void* done_arg) override;

  void interrupt() noexcept override { signal(wake); }

  // The transport goes: a thread in read_until returns, and nobody reads
  // any more.
  void close() noexcept {
    {
      std::lock_guard lk(m);
      closed.store(true, std::memory_order_relaxed);
    }
    signal(wake);
  }

  int sock = -1;       // the connected socket, non-blocking
  int read_set = -1;   // epoll: the socket (one-shot) and `kick`; the runtime watches it
  int write_set = -1;  // epoll: the socket's room to send (one-shot), armed by a send that waits
  int wake = -1;       // eventfd: wakes a thread in read_until
  int kick = -1;       // eventfd in the read set: a thread left the actor a failure

  std::mutex m;  // the role, `error`, and changes of the socket's registration
  Role role = Role::None;
  std::atomic<bool> closed{false};
  std::optional<int> error;  // errno of a failure a thread met, for the actor's next receive

  // Datagrams of the last batch read, [next, count) not handed out yet;
  // only the role's holder touches them.
  std::size_t next = 0;
  std::size_t count = 0;
  std::array<std::array<std::uint8_t, kSlotSize>, kBatch> slots;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
};

bool UdpReading::read_until(Sink sink, void* sink_arg, Done done, void* done_arg) {
  {
    std::lock_guard lk(m);
    if (role != Role::None || closed.load(std::memory_order_relaxed) || error) return false;
    role = Role::Thread;
    arm_locked(false);  // datagrams that come now wake this thread only
  }
  // What the previous holder dispatched before it gave the role back is
  // there now: the caller may have missed it when it looked before.
  if (done(done_arg)) {
    give_back();
    return true;
  }
  // The caller found nothing for itself, so the socket is most likely empty
  // too: it waits first and reads once the socket is readable.
  bool full_batch = false;
  for (;;) {
    if (!full_batch) {
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        reset(wake);
        if (done(done_arg) || closed.load(std::memory_order_relaxed)) break;
      }
      if (fds[0].revents == 0) continue;
    }
    auto got = read_batch();
    if (!got) {
      {
        std::lock_guard lk(m);
        error = got.error();
      }
      signal(kick);
      break;
    }
    for (; next < count; ++next) sink(sink_arg, std::span<const std::uint8_t>(slots[next].data(), msgs[next].msg_len));
    if (done(done_arg) || closed.load(std::memory_order_relaxed)) break;
    full_batch = *got == kBatch;  // more may be queued
  }
  give_back();
  return true;
}

}  // namespace

struct UdpTransport::Socket {
  Socket(std::shared_ptr<asio::io_context> c, std::shared_ptr<UdpReading> r)
      : ctx(std::move(c)), reading(std::move(r)), read_set(*ctx), write_set(*ctx) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    // The descriptors stay with `reading` until its last user goes.
    if (read_set.is_open()) (void)read_set.release();
    if (write_set.is_open()) (void)write_set.release();
    reading->close();
    if (holding) reading->give_back();
  }

  kivo::Result<kivo::Unit, std::string> watch() {
    std::error_code ec;
    read_set.assign(reading->read_set, ec);
    if (!ec) write_set.assign(reading->write_set, ec);
    if (ec) return kivo::err(ec.message());
    return kivo::Unit{};
  }

  // The next datagram while the actor holds the role: one read before, or
  // read now (a batch at a time when it fits `out`). Nothing when the actor
  // does not hold the role, or found the socket empty and gave it back.
  std::optional<RecvResult> read(std::span<std::uint8_t> out);
  // The read set was readable: takes the role when nobody holds it, and a
  // failure a thread left.
  std::optional<RecvResult> on_readable();
  void give_back() {
    holding = false;
    last_batch = false;
    reading->give_back();
  }

  std::shared_ptr<asio::io_context> ctx;  // outlives the descriptors
  std::shared_ptr<UdpReading> reading;
  asio::posix::stream_descriptor read_set;
  asio::posix::stream_descriptor write_set;
  // Readiness waits; they take no data, so dropping a receive loses nothing.
  io::Completion<> readable;
  io::Completion<> writable;
  bool holding = false;     // the actor holds the reading role
  bool last_batch = false;  // the batch being handed out came back short: the socket was empty then
};

std::optional<RecvResult> UdpTransport::Socket::read(std::span<std::uint8_t> out) {
  auto& r = *reading;
  if (!holding) return std::nullopt;
  if (r.next == r.count) {
    if (last_batch) {
      // A short batch meant an empty socket: no need to read again.
      give_back();
      return std::nullopt;
    }
    if (out.size() > UdpReading::kSlotSize) {
      // Longer than a slot holds: straight into `out`, one datagram.
      for (;;) {
        const ssize_t n = ::recv(r.sock, out.data(), out.size(), MSG_DONTWAIT);
        if (n >= 0) return RecvResult(static_cast<std::size_t>(n));
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return RecvResult(kivo::err(io_error(net::errno_text(e))));
        give_back();
        return std::nullopt;
      }
    }
    auto got = r.read_batch();
    if (!got) return RecvResult(kivo::err(io_error(net::errno_text(got.error()))));
    if (*got == 0) {
      give_back();
      return std::nullopt;
    }
    last_batch = *got < UdpReading::kBatch;
  }
  const std::size_t n = std::min<std::size_t>(r.msgs[r.next].msg_len, out.size());
  std::memcpy(out.data(), r.slots[r.next].data(), n);
  ++r.next;
  return RecvResult(n);
}

std::optional<RecvResult> UdpTransport::Socket::on_readable() {
  auto& r = *reading;
  std::lock_guard lk(r.m);
  // Takes what made the set readable; the socket's one-shot registration
  // stays disarmed until the role is given back.
  std::array<epoll_event, 2> ready{};
  const int n = ::epoll_wait(r.read_set, ready.data(), static_cast<int>(ready.size()), 0);
  for (int i = 0; i < n; ++i) {
    if (ready[static_cast<std::size_t>(i)].data.u32 == UdpReading::kKickTag) UdpReading::reset(r.kick);
  }
  if (r.error) {
    const int e = *r.error;
    r.error.reset();
    return RecvResult(kivo::err(io_error(net::errno_text(e))));
  }
  if (r.role == UdpReading::Role::None && !r.closed.load(std::memory_order_relaxed)) {
    r.role = UdpReading::Role::Actor;
    holding = true;
  }
  return std::nullopt;
}

UdpTransport::UdpTransport(std::unique_ptr<Socket> socket, DiscoveredDevice info)
    : DeviceTransport(std::move(info)), socket_(std::move(socket)) {}

UdpTransport::~UdpTransport() = default;

std::shared_ptr<ThreadReading> UdpTransport::thread_reading() { return socket_->reading; }

std::optional<RecvResult> UdpTransport::poll_recv(kivo::rt::Context& cx, std::span<std::uint8_t> out, CallState&) {
  auto& s = *socket_;
  for (;;) {
    if (auto r = s.read(out)) return r;
    // The actor does not hold the role (the socket was empty, or a thread
    // reads it): it waits until the read set is readable.
    if (!s.readable.busy()) s.read_set.async_wait(asio::posix::descriptor_base::wait_read, s.readable.handler());
    if (!s.readable.take(cx)) return std::nullopt;  // cx is woken once it is readable
    if (auto failed = s.on_readable()) return failed;
  }
}

std::optional<RecvResult> UdpTransport::try_recv(std::span<std::uint8_t> out) { return socket_->read(out); }

namespace {
std::optional<SendResult> send_now(int fd, std::span<const std::uint8_t> frame) {
  for (;;) {
    if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendResult(kivo::Unit{});
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
    return SendResult(kivo::err(io_error(std::error_code(e, asio::error::get_system_category()).message())));
  }
}
}  // namespace

std::optional<SendResult> UdpTransport::try_send(std::span<const std::uint8_t> frame) {
  return send_now(socket_->reading->sock, frame);
}

std::optional<SendResult> UdpTransport::poll_send(kivo::rt::Context& cx, std::span<const std::uint8_t> frame,
                                                  CallState&) {
  auto& s = *socket_;
  auto& r = *s.reading;
  for (;;) {
    if (auto sent = send_now(r.sock, frame)) return sent;
    if (s.writable.take(cx)) {
      epoll_event ev{};
      (void)::epoll_wait(r.write_set, &ev, 1, 0);  // takes the one-shot event
      continue;
    }
    if (s.writable.busy()) return std::nullopt;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    (void)::epoll_ctl(r.write_set, EPOLL_CTL_MOD, r.sock, &ev);
    s.write_set.async_wait(asio::posix::descriptor_base::wait_read, s.writable.handler());
  }
}

namespace udp {

std::string SocketAddrV4::to_string() const { return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port); }

namespace {

struct Opened {
  net::UniqueFd fd;
  net::SockAddr local;
  net::SockAddr peer;
};

// Steps that may block (name lookup): run on the blocking pool.
kivo::Result<Opened, std::string> bind_and_connect(const std::string& bind_text, const std::string& device_address) {
  auto bound = KIVO_TRY(net::bind_udp(bind_text));
  Opened o{std::move(bound), {}, {}};
  const auto peers = KIVO_TRY(net::resolve(device_address));
  std::string last = "could not resolve to any address";
  bool connected = false;
  for (const auto& p : peers) {
    if (::connect(o.fd.get(), p.get(), p.len) == 0) {
      connected = true;
      break;
    }
    last = net::errno_text(errno);
  }
  if (!connected) return kivo::err(std::move(last));
  o.local.len = sizeof o.local.ss;
  if (::getsockname(o.fd.get(), o.local.get(), &o.local.len) != 0) return kivo::err(net::errno_text(errno));
  o.peer.len = sizeof o.peer.ss;
  if (::getpeername(o.fd.get(), o.peer.get(), &o.peer.len) != 0) return kivo::err(net::errno_text(errno));
  return o;
}

}  // namespace

kivo::rt::Task<kivo::Result<std::unique_ptr<UdpTransport>, TransportError>> open(std::string device_address,
                                                                                 std::optional<std::string> local_ip) {
  using Out = kivo::Result<std::unique_ptr<UdpTransport>, TransportError>;
  auto ctx = io::current_context();
  if (!ctx) co_return Out(kivo::err(io_error("no asynchronous runtime on this thread")));
  std::string bind_text = local_ip ? fmt::format("{}:0", *local_ip) : std::string("0.0.0.0:0");
  auto job =
      kivo::rt::spawn_blocking([bind_text, device_address] { return bind_and_connect(bind_text, device_address); });
  auto joined = co_await job;
  if (!joined) co_return Out(kivo::err(io_error("UDP open was cancelled")));
  auto opened = KIVO_CO_TRY(std::move(joined).value().map_err(io_error));

  auto reading = std::make_shared<UdpReading>();
  auto made = reading->open(opened.fd.release());
  if (!made) co_return Out(kivo::err(io_error(std::move(made).error())));
  auto sock = std::make_unique<UdpTransport::Socket>(std::move(ctx), std::move(reading));
  auto watched = sock->watch();
  if (!watched) co_return Out(kivo::err(io_error(std::move(watched).error())));

  const std::string local = net::to_string(opened.local.get());
  const std::string remote = net::to_string(opened.peer.get());
  KIVO_DEBUG(log_target::kTransportUdp, "Async UDP transport: local={}, remote={}", local, remote);
  DiscoveredDevice info;
  info.address = remote;
  info.kind = TransportKind::Udp;
  co_return Out(std::make_unique<UdpTransport>(std::move(sock), std::move(info)));
}

namespace {

std::optional<SocketAddrV4> v4_of(const sockaddr* sa) {
  if (sa->sa_family != AF_INET) return std::nullopt;
  auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  SocketAddrV4 a;
  std::memcpy(a.ip.data(), &in->sin_addr.s_addr, 4);
  a.port = ntohs(in->sin_port);
  return a;
}

// The name of an I/O error's kind, as the broadcast warning prints it.
std::string_view error_kind_name(int e) {
  switch (e) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    case EBADF:
    case ENOTSOCK: return "InvalidInput";
    case ENOMEM:
    case ENOBUFS: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

std::string debug_addr(const std::optional<SocketAddrV4>& a) {
  return a ? fmt::format("Some({})", a->to_string()) : std::string("None");
}

}  // namespace

std::vector<BroadcastReply> broadcast_recv(int reply_socket, kivo::rt::Duration window,
                                           std::optional<SocketAddrV4> sender_local, std::uint16_t send_port,
                                           std::uint16_t reply_port) {
  std::vector<BroadcastReply> replies;
  std::array<std::uint8_t, kBroadcastRecvSize> buf{};
  const auto start = kivo::rt::Clock::now();
  while (kivo::rt::Clock::now() - start < window) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(reply_socket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINTR) continue;
      KIVO_WARN(log_target::kTransportUdp, "UDP broadcast recv error: {} (kind: {})", net::errno_text(e),
                error_kind_name(e));
      break;
    }
    auto src = v4_of(reinterpret_cast<const sockaddr*>(&from));
    if (!src) continue;  // the reply socket is IPv4
    if (sender_local && *src == *sender_local) {
      KIVO_TRACE(log_target::kTransportUdp, "UDP broadcast: ignored self packet from {}", src->to_string());
      continue;
    }
    KIVO_DEBUG(log_target::kTransportUdp, "UDP broadcast: received {} bytes from {} on reply_port {}", n,
               src->to_string(), reply_port);
    replies.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), *src});
  }
  const std::string elapsed = format_duration(kivo::rt::Clock::now() - start);
  if (!replies.empty()) {
    KIVO_DEBUG(log_target::kTransportUdp, "UDP broadcast: complete after {}, collected {} responses on reply_port {}",
               elapsed, replies.size(), reply_port);
  } else {
    KIVO_DEBUG(log_target::kTransportUdp,
               "UDP broadcast: NO response after {}! send_port={}, reply_port={} (device may have responded to "
               "send_port instead of reply_port)",
               elapsed, send_port, reply_port);
  }
  return replies;
}

kivo::Result<std::vector<BroadcastReply>, TransportError> broadcast_discover(std::string local_ip,
                                                                             std::string target_host,
                                                                             std::uint16_t target_port,
                                                                             kivo::rt::Duration window) {
  using Out = kivo::Result<std::vector<BroadcastReply>, TransportError>;
  auto fail = [](std::string text) { return Out(kivo::err(io_error(std::move(text)))); };

  auto reply = net::bind_udp("0.0.0.0:0");
  if (!reply) return fail(std::move(reply).error());
  net::SockAddr reply_addr;
  reply_addr.len = sizeof reply_addr.ss;
  if (::getsockname(reply->get(), reply_addr.get(), &reply_addr.len) != 0) return fail(net::errno_text(errno));
  const std::uint16_t reply_port = ntohs(reinterpret_cast<const sockaddr_in*>(&reply_addr.ss)->sin_port);

  if (window <= kivo::rt::Duration::zero()) return fail("cannot set a 0 duration timeout");
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(window).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (::setsockopt(reply->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(net::errno_text(errno));

  auto probe = build_discover_probe(reply_port);
  if (!probe) return fail("cannot encode the DISCOVER frame");

  const std::string target = fmt::format("{}:{}", target_host, target_port);
  auto sender = net::bind_udp(fmt::format("{}:0", local_ip));
  if (!sender) return fail(std::move(sender).error());
  const int on = 1;
  if (::setsockopt(sender->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(net::errno_text(errno));
  auto targets = net::resolve(target);
  if (!targets) return fail(std::move(targets).error());
  if (targets->empty()) return fail("no addresses to send data to");
  const net::SockAddr& to = targets->front();
  if (::sendto(sender->get(), probe->data(), probe->size(), 0, to.get(), to.len) < 0) {
    return fail(net::errno_text(errno));
  }

  std::optional<SocketAddrV4> send_local;
  net::SockAddr local;
  local.len = sizeof local.ss;
  if (::getsockname(sender->get(), local.get(), &local.len) == 0) send_local = v4_of(local.get());
  const std::uint16_t send_port = send_local ? send_local->port : 0;
  KIVO_DEBUG(log_target::kTransportUdp, "UDP broadcast: sent to {} from {}, reply on port {}", target,
             debug_addr(send_local), reply_port);

  return broadcast_recv(reply->get(), window, send_local, send_port, reply_port);
}

}  // namespace udp
}  // namespace kivo_client::transport
