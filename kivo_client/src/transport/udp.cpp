#include "kivo_client/transport/udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/ip/udp.hpp>

#include "kivo_rt/io.hpp"
#include "kivo_rt/log.hpp"
#include "log_text.hpp"
#include "transport/net.hpp"

namespace kivo_client::transport {
namespace {
constexpr std::string_view kUdpTarget = "kivo_client::transport::udp";
namespace io = kivo::rt::io;

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}
}  // namespace

struct UdpTransport::Socket {
  // Datagrams read by one system call, at most, and the room for each (a
  // longer one is cut to it).
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kSlotSize = 2048;

  explicit Socket(std::shared_ptr<asio::io_context> c) : ctx(std::move(c)), socket(*ctx) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {slots[i].data(), kSlotSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // The next datagram without waiting: one read before, or read now (a
  // batch at a time when it fits `out`); nothing once the socket was found
  // empty, until the readiness wait that was armed then has completed.
  std::optional<RecvResult> read(std::span<std::uint8_t> out);
  // The socket has no datagram: none is read until it becomes readable.
  void wait_readable();

  std::shared_ptr<asio::io_context> ctx;  // outlives the socket
  asio::ip::udp::socket socket;           // non-blocking, connected
  // Readiness waits; they take no data, so dropping a receive loses nothing.
  io::Completion<> readable;
  io::Completion<> writable;
  // The socket was empty when last read; a wait on `readable` is armed.
  bool drained = false;
  // Datagrams of the last batch read, [next, count) not handed out yet.
  std::size_t next = 0;
  std::size_t count = 0;
  std::array<std::array<std::uint8_t, kSlotSize>, kBatch> slots;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
};

void UdpTransport::Socket::wait_readable() {
  drained = true;
  // asio starts a wait by re-arming the descriptor's readiness, so the wait
  // completes at once when a datagram came in after the read that found the
  // socket empty: there is no need to read again after arming it.
  if (!readable.busy()) socket.async_wait(asio::socket_base::wait_read, readable.handler());
}

std::optional<RecvResult> UdpTransport::Socket::read(std::span<std::uint8_t> out) {
  if (next == count && !drained) {
    const int fd = socket.native_handle();
    for (;;) {
      if (out.size() > kSlotSize) {
        // Longer than a slot holds: straight into `out`, one datagram.
        const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
        if (n >= 0) return RecvResult(static_cast<std::size_t>(n));
      } else {
        // A batch ends short only when the socket ran out of datagrams (or
        // has an error to report, which also makes it readable).
        const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) {
          next = 0;
          count = static_cast<std::size_t>(n);
          if (count < kBatch) wait_readable();
          break;
        }
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return RecvResult(kivo::err(io_error(net::errno_text(e))));
      wait_readable();
      return std::nullopt;
    }
  }
  if (next == count) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(msgs[next].msg_len, out.size());
  std::memcpy(out.data(), slots[next].data(), n);
  ++next;
  return RecvResult(n);
}

UdpTransport::UdpTransport(std::unique_ptr<Socket> socket, DiscoveredDevice info)
    : DeviceTransport(std::move(info)), socket_(std::move(socket)) {}

UdpTransport::~UdpTransport() = default;

std::optional<RecvResult> UdpTransport::poll_recv(kivo::rt::Context& cx, std::span<std::uint8_t> out, CallState&) {
  auto& s = *socket_;
  for (;;) {
    if (auto r = s.read(out)) return r;
    if (!s.readable.take(cx)) return std::nullopt;  // cx is woken once it is readable
    s.drained = false;
  }
}

std::optional<RecvResult> UdpTransport::try_recv(std::span<std::uint8_t> out) { return socket_->read(out); }

std::optional<SendResult> UdpTransport::try_send(std::span<const std::uint8_t> frame) {
  const int fd = socket_->socket.native_handle();
  for (;;) {
    if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendResult(kivo::Unit{});
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
    // The text poll_send gives for the same failure.
    return SendResult(kivo::err(io_error(std::error_code(e, asio::error::get_system_category()).message())));
  }
}

std::optional<SendResult> UdpTransport::poll_send(kivo::rt::Context& cx, std::span<const std::uint8_t> frame,
                                                  CallState&) {
  auto& s = *socket_;
  for (;;) {
    std::error_code ec;
    s.socket.send(asio::buffer(frame.data(), frame.size()), 0, ec);
    if (!ec) return SendResult(kivo::Unit{});
    if (!would_block(ec)) return SendResult(kivo::err(io_error(ec.message())));
    if (s.writable.take(cx)) continue;
    if (s.writable.busy()) return std::nullopt;
    s.socket.async_wait(asio::socket_base::wait_write, s.writable.handler());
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

  auto sock = std::make_unique<UdpTransport::Socket>(std::move(ctx));
  const int family = opened.local.ss.ss_family;
  std::error_code ec;
  sock->socket.assign(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), opened.fd.get(), ec);
  if (ec) co_return Out(kivo::err(io_error(ec.message())));
  opened.fd.release();
  sock->socket.non_blocking(true, ec);
  if (ec) co_return Out(kivo::err(io_error(ec.message())));

  const std::string local = net::to_string(opened.local.get());
  const std::string remote = net::to_string(opened.peer.get());
  KIVO_DEBUG(kUdpTarget, "Async UDP transport: local={}, remote={}", local, remote);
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
      KIVO_WARN(kUdpTarget, "UDP broadcast recv error: {} (kind: {})", net::errno_text(e), error_kind_name(e));
      break;
    }
    auto src = v4_of(reinterpret_cast<const sockaddr*>(&from));
    if (!src) continue;  // the reply socket is IPv4
    if (sender_local && *src == *sender_local) {
      KIVO_TRACE(kUdpTarget, "UDP broadcast: ignored self packet from {}", src->to_string());
      continue;
    }
    KIVO_DEBUG(kUdpTarget, "UDP broadcast: received {} bytes from {} on reply_port {}", n, src->to_string(),
               reply_port);
    replies.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), *src});
  }
  const std::string elapsed = format_duration(kivo::rt::Clock::now() - start);
  if (!replies.empty()) {
    KIVO_DEBUG(kUdpTarget, "UDP broadcast: complete after {}, collected {} responses on reply_port {}", elapsed,
               replies.size(), reply_port);
  } else {
    KIVO_DEBUG(kUdpTarget,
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
  KIVO_DEBUG(kUdpTarget, "UDP broadcast: sent to {} from {}, reply on port {}", target, debug_addr(send_local),
             reply_port);

  return broadcast_recv(reply->get(), window, send_local, send_port, reply_port);
}

}  // namespace udp
}  // namespace kivo_client::transport
