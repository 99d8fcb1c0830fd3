// The UDP transport (one datagram is one frame, on a socket connected to the
// device) and the DISCOVER broadcast round of device discovery. Log target
// "kivo_client::transport::udp".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_client/transport/transport.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::transport {

// The socket is read by whoever holds the reading role (ThreadReading): it
// sits in an epoll set of its own, registered one-shot and armed only while
// nobody holds the role, and the runtime watches that set. A datagram that
// comes while a thread reads thus wakes that thread alone.
class UdpTransport final : public DeviceTransport {
 public:
  struct Socket;  // the connected socket and its readiness waits, private to the implementation
  UdpTransport(std::unique_ptr<Socket> socket, DiscoveredDevice info);
  ~UdpTransport() override;

  std::shared_ptr<ThreadReading> thread_reading() override;

 private:
  std::unique_ptr<Socket> socket_;

  // Reached only through the Transport's send() and recv().
  // The next datagram from the peer (cut to `out`); waits without a limit.
  std::optional<RecvResult> poll_recv(kivo::rt::Context& cx, std::span<std::uint8_t> out, CallState& call) override;
  std::optional<RecvResult> try_recv(std::span<std::uint8_t> out) override;
  // One datagram written by the calling thread (a plain send on the socket's
  // descriptor, which the actor's own operations never change).
  std::optional<SendResult> try_send(std::span<const std::uint8_t> frame) override;
  // One datagram.
  std::optional<SendResult> poll_send(kivo::rt::Context& cx, std::span<const std::uint8_t> frame,
                                      CallState& call) override;
};

namespace udp {

// An IPv4 socket address.
struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  // "a.b.c.d:port"
  std::string to_string() const;
  bool operator==(const SocketAddrV4&) const = default;
};

// One datagram collected by a broadcast round.
struct BroadcastReply {
  std::vector<std::uint8_t> data;
  SocketAddrV4 from;
};

inline constexpr std::size_t kBroadcastRecvSize = 1500;

// Binds "{local_ip}:0" (or "0.0.0.0:0") and connects to `device_address`
// ("host:port") on the calling task's runtime.
kivo::rt::Task<kivo::Result<std::unique_ptr<UdpTransport>, TransportError>> open(std::string device_address,
                                                                                 std::optional<std::string> local_ip);

// Blocking: sends a DISCOVER frame from `local_ip` to "{target_host}:{target_port}"
// (with broadcast enabled) and collects the replies that reach the reply
// socket within `window`, in arrival order.
kivo::Result<std::vector<BroadcastReply>, TransportError> broadcast_discover(std::string local_ip,
                                                                             std::string target_host,
                                                                             std::uint16_t target_port,
                                                                             kivo::rt::Duration window);

// Blocking: collects datagrams on `reply_socket` (a bound UDP socket whose
// read timeout is set) for about `window`; datagrams from `sender_local`
// (the sending socket itself) are ignored. Never fails: a receive error ends
// the collection with what was gathered.
std::vector<BroadcastReply> broadcast_recv(int reply_socket, kivo::rt::Duration window,
                                           std::optional<SocketAddrV4> sender_local, std::uint16_t send_port,
                                           std::uint16_t reply_port);

}  // namespace udp
}  // namespace kivo_client::transport
