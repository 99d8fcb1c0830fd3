// A minimal client of the native protocol for the emulator's tests: builds
// request frames with the core codec and reads answers from a UDP socket or
// the emulator's pty.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"

namespace kivo_devsim::testing {

namespace proto = kivo_core::proto;
namespace msg = proto::msg;
using Bytes = std::vector<std::uint8_t>;

// The buffer is sized for exactly one frame, so the payload has to be one that the codec accepts:
// the results of both codec calls are dropped here.
inline Bytes encode_frame(std::uint8_t type, std::uint32_t session, std::uint32_t seq, std::uint16_t node,
                          std::span<const std::uint8_t> payload, std::uint8_t flags = 0) {
  proto::WireFrame f(proto::WireHeader::make(type, session, seq, node));
  // The header is made without flags, so they are set on the frame before it is encoded.
  f.header.flags = flags;
  (void)f.set_payload(payload);
  Bytes out(payload.size() + proto::kFrameOverhead);
  (void)f.encode(out);
  return out;
}

template <class T>
Bytes body(const T& b) {
  return kivo_core::codec::encode_postcard(b);
}

// The prefix has a fixed length, so the value starts at kSetPrefixLen. It is appended as given, so
// the caller encodes it first.
inline Bytes set_payload(std::uint16_t resource_id, std::span<const std::uint8_t> value) {
  Bytes p(proto::kSetPrefixLen);
  proto::encode_set_header({1, 0, resource_id}, p);
  p.insert(p.end(), value.begin(), value.end());
  return p;
}

// A payload too short to hold a status gives 0xFFFF, so a test comparing with an expected status
// fails plainly instead of reading an empty result.
inline std::uint16_t status_of(const proto::WireFrame& f) {
  auto s = proto::parse_status_prefix(f.payload());
  return s ? s->status : 0xFFFF;
}

// One link to the emulator: a UDP socket connected to its data port, or the
// pty opened like a serial port.
class Link {
 public:
  // Connecting a datagram socket fixes its peer: plain read and write then work without an
  // address, and the kernel passes on only datagrams from that port.
  static Link udp(std::uint16_t port) {
    Link l;
    l.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    l.datagrams_ = true;
    return l;
  }
  static Link serial(const std::string& path) {
    Link l;
    l.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    // Raw mode turns off echo, line buffering and newline translation, which would otherwise alter
    // or hold back binary frames. After a failed open this is skipped and valid() is false.
    if (l.fd_ >= 0 && ::tcgetattr(l.fd_, &t) == 0) {
      ::cfmakeraw(&t);
      (void)::tcsetattr(l.fd_, TCSANOW, &t);
    }
    return l;
  }
  Link() = default;
  Link(Link&& o) noexcept { *this = std::move(o); }
  Link& operator=(Link&& o) noexcept {
    // Swapping hands the old descriptor to the source, whose destructor closes it. After a move
    // construction the source holds -1 and closes nothing, so no descriptor is closed twice.
    std::swap(fd_, o.fd_);
    datagrams_ = o.datagrams_;
    buf_ = std::move(o.buf_);
    garbage_ = o.garbage_;
    next_seq_ = o.next_seq_;
    return *this;
  }
  ~Link() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The negation uses the result, because a cast to void alone does not silence GCC's
  // unused-result warning. A lost request shows up only as the reader's time running out.
  void send(std::span<const std::uint8_t> bytes) const { (void)!::write(fd_, bytes.data(), bytes.size()); }

  // Raw bytes of the next datagram, or whatever the pty delivers within the
  // time limit.
  std::optional<Bytes> read_raw(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || (p.revents & POLLIN) == 0) return std::nullopt;
    // Larger than the largest UDP datagram (65,535 bytes at most), so none is cut short.
    Bytes b(70000);
    const auto n = ::read(fd_, b.data(), b.size());
    if (n <= 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

  // The next frame that decodes (datagrams: the next datagram must decode).
  std::optional<proto::WireFrame> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    // The deadline is fixed once, so skipped input does not extend the wait: with 1000 ms given
    // and a bad datagram after 400 ms, about 600 ms remain.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read from the pty can deliver several frames, so those already buffered are returned
      // before waiting for more.
      if (!datagrams_) {
        if (auto f = cut()) return f;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a whole millisecond left counts as expired. This also keeps a negative value
      // from poll, which would take it as no time limit.
      if (left.count() <= 0) return std::nullopt;
      auto raw = read_raw(left);
      if (!raw) return std::nullopt;
      // A datagram that does not decode is dropped whole, without counting as garbage, and the
      // wait goes on.
      if (datagrams_) {
        auto f = proto::WireFrame::decode(*raw);
        if (f) return std::move(f).value();
        continue;
      }
      buf_.insert(buf_.end(), raw->begin(), raw->end());
    }
  }

  // The next frame of one type, skipping others (stream data, for one).
  std::optional<proto::WireFrame> read_type(std::uint8_t type,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Frames of other types are consumed here, so a later read does not see them.
      auto f = read(left);
      if (!f) return std::nullopt;
      if (f->header.msg_type == type) return f;
    }
  }

  // Sends under a fresh sequence number and waits up to one second for its answer, discarding
  // whatever arrives in between, stream data included.
  std::optional<proto::WireFrame> request(std::uint8_t type, std::uint32_t session, std::uint16_t node,
                                          std::span<const std::uint8_t> payload) {
    const std::uint32_t seq = next_seq_++;
    send(encode_frame(type, session, seq, node, payload));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = read(left);
      if (!f) return std::nullopt;
      // An answer's type is one above its request's. The sequence number is checked too, so a late
      // answer to an earlier request of the same type is not taken for this one.
      if (f->header.msg_type == type + 1 && f->header.seq == seq) return f;
    }
  }

  // Counts the bytes cut() skipped while looking for a frame, so it stays 0 on UDP. A frame of
  // full length that fails to decode is not included.
  std::size_t garbage_seen() const { return garbage_; }

 private:
  // Serial framing: skip to the magic byte, wait for a whole frame.
  std::optional<proto::WireFrame> cut() {
    for (;;) {
      auto it = std::find(buf_.begin(), buf_.end(), proto::kMagic);
      garbage_ += static_cast<std::size_t>(it - buf_.begin());
      buf_.erase(buf_.begin(), it);
      if (buf_.size() < proto::kHeaderLen) return std::nullopt;
      auto h = proto::WireHeader::decode(buf_);
      // The length is checked before waiting for the body, since a stray magic byte could announce
      // bytes that never come. Only that one byte is dropped, so a real frame starting right
      // behind it is still found.
      if (!h || h->payload_len > proto::kMaxPayloadLen) {
        buf_.erase(buf_.begin());
        ++garbage_;
        continue;
      }
      const std::size_t need = h->payload_len + proto::kFrameOverhead;
      // The partial frame stays at the front of the buffer until a later read completes it.
      if (buf_.size() < need) return std::nullopt;
      auto f = proto::WireFrame::decode(std::span<const std::uint8_t>(buf_).first(need));
      // The frame's bytes go whether or not it decoded, so a damaged one cannot block those behind
      // it.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(need));
      if (f) return std::move(f).value();
    }
  }

  int fd_ = -1;
  bool datagrams_ = false;
  Bytes buf_;
  std::size_t garbage_ = 0;
  std::uint32_t next_seq_ = 1;
};

}  // namespace kivo_devsim::testing
