// The messages that sessions of different processes exchange: over a TCP link,
// each message is one frame (a 32-bit little-endian body length, then the body,
// whose first byte names the message); scouting uses single UDP datagrams.
//
// Everything read from a link or a datagram is outside input. The decoders
// check every length against the limits below before they allocate, refuse
// trailing bytes, and never trust a count for more than the bytes that follow.
// The encoders are only given messages that fit() those limits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivo_zenoh/bytes.hpp"
#include "kivo_zenoh/error.hpp"

namespace kivo::zenoh::detail::wire {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kMaxFrame = std::size_t{4} << 20;  // body bytes of one message
inline constexpr std::size_t kMaxKey = 1024;                    // bytes of a key expression
inline constexpr std::size_t kMaxParameters = std::size_t{16} << 10;
inline constexpr std::size_t kMaxLocators = 16;
inline constexpr std::size_t kMaxLocator = 256;
inline constexpr std::size_t kMaxReason = 256;
inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::uint32_t kMaxLeaseMs = 3'600'000;

using Id16 = std::array<std::uint8_t, 16>;

// Also the bits of an autoconnect mask.
enum class WhatAmI : std::uint8_t { Router = 1, Peer = 2, Client = 4 };
enum class DeclKind : std::uint8_t { Subscriber = 1, Queryable = 2, Token = 3 };

// First message on each side of a new link.
struct Init {
  Id16 zid{};
  Id16 process{};  // the sending process: links within one process are refused
  WhatAmI whatami = WhatAmI::Peer;
  std::uint32_t lease_ms = 10000;  // the sender is lost when silent for this long
  std::vector<std::string> locators;
};
struct KeepAlive {};
struct Close {
  std::string reason;
};
struct Declare {
  DeclKind kind = DeclKind::Subscriber;
  std::uint64_t id = 0;
  std::string key;
};
struct Undeclare {
  DeclKind kind = DeclKind::Subscriber;
  std::uint64_t id = 0;
};
// Ends the declarations a side sends right after the handshake.
struct DeclareDone {};
struct Put {
  std::string key;
  Bytes payload;
};
struct Query {
  std::uint64_t qid = 0;
  std::string key;
  std::string parameters;
  std::optional<Bytes> payload;
  std::uint32_t timeout_ms = 0;  // the asker's limit; the answering side stops waiting then
};
struct Reply {
  std::uint64_t qid = 0;
  std::string key;
  Bytes payload;
};
struct ReplyErr {
  std::uint64_t qid = 0;
  Bytes payload;
};
// The answering process has finished the query (also ends a liveliness query).
struct ReplyFinal {
  std::uint64_t qid = 0;
};
struct LivelinessQuery {
  std::uint64_t qid = 0;
  std::string key;
};
struct LivelinessReply {
  std::uint64_t qid = 0;
  std::string key;
};

using Message = std::variant<Init, KeepAlive, Close, Declare, Undeclare, DeclareDone, Put, Query, Reply, ReplyErr,
                             ReplyFinal, LivelinessQuery, LivelinessReply>;

// Whether the message is within every limit the decoder enforces.
bool fits(const Message& message);
// Appends the message's frame (length prefix and body). Requires fits().
void append_frame(const Message& message, std::vector<std::uint8_t>& out);
// The bytes append_frame adds for the message.
std::size_t frame_size(const Message& message);
// Decodes one frame body.
Result<Message> decode(std::span<const std::uint8_t> body);

// Cuts a byte stream into frame bodies. It keeps only the bytes received and
// not yet consumed; a length prefix of zero or above the limit (kMaxFrame
// unless set lower) fails the stream.
//
// A reader fills it in place: prepare() gives room for at least `want` bytes
// after those kept, the socket reads into it, and commit() adds what was read.
class FrameReader {
 public:
  enum class Status { Frame, NeedMore, Invalid };
  void feed(std::span<const std::uint8_t> data);
  // Room for at least `want` bytes (all there is after the kept bytes, which may be more);
  // valid until the next call of prepare, feed or next.
  std::span<std::uint8_t> prepare(std::size_t want);
  // Adds the first `n` bytes of the room prepare() gave.
  void commit(std::size_t n) noexcept;
  // On Frame, `body` is valid until the next call of feed, prepare or next.
  Status next(std::span<const std::uint8_t>& body);
  std::size_t buffered() const noexcept { return end_ - pos_; }
  // Bytes still missing of the frame begun (0 when its length is not known yet).
  std::size_t missing() const noexcept;
  // The largest body accepted from now on (at most kMaxFrame).
  void set_limit(std::size_t limit) noexcept { limit_ = std::min(limit, kMaxFrame); }

 private:
  std::vector<std::uint8_t> buf_;  // bytes [pos_, end_) are kept; the rest is room
  std::size_t limit_ = kMaxFrame;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

// ---- scouting datagrams ----------------------------------------------------

// Asks every node that hears it to announce itself.
struct Scout {
  Id16 zid{};
  Id16 process{};
};
// A node's announcement: who it is, whom it connects to, where it listens.
struct Hello {
  Id16 zid{};
  Id16 process{};
  WhatAmI whatami = WhatAmI::Peer;
  std::uint8_t autoconnect = 0;  // WhatAmI bits
  std::vector<std::string> locators;
};
using Datagram = std::variant<Scout, Hello>;

bool fits(const Datagram& datagram);
std::vector<std::uint8_t> encode_datagram(const Datagram& datagram);  // requires fits()
Result<Datagram> decode_datagram(std::span<const std::uint8_t> data);

}  // namespace kivo::zenoh::detail::wire
