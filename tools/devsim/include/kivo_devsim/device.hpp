// The device emulator: one emulated device that speaks the native protocol
// (device side) over a UDP socket on loopback, a DISCOVER listener and a
// pseudo-terminal, driven by a profile. It runs its own I/O thread
// ("kivo-devsim"); every public function is thread safe.
//
//   auto dev = kivo_devsim::Device::start(options);   // Result
//   dev.value()->udp_endpoint();                      // "127.0.0.1:40123"
//   dev.value()->add_fault({FaultKind::Drop, proto::msg::kGetResp, 2});
//   dev.value()->wait_frame(is_rx(proto::msg::kGet), 1s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/result.hpp"
#include "kivo_devsim/flash_log.hpp"
#include "kivo_devsim/profile.hpp"

namespace kivo_devsim {

namespace proto = kivo_core::proto;
using Clock = std::chrono::steady_clock;

// ---- options -------------------------------------------------------------------

struct Options {
  Profile profile;

  bool udp = true;
  std::string udp_host = "127.0.0.1";
  std::uint16_t udp_port = 0;  // 0 = any free port

  // DISCOVER listener on <host>:<port> (SO_REUSEADDR and SO_REUSEPORT);
  // a bind failure is reported by start(). Broadcasts reach it only when
  // bound to "0.0.0.0": do that inside a private network namespace only.
  bool discovery = false;
  std::string discovery_host = "127.0.0.1";
  std::uint16_t discovery_port = 50000;

  bool pty = true;
  std::string pty_link;  // optional symlink to the slave side

  std::int64_t clock_skew_us = 0;  // device clock = host wall clock + skew (+ applied offset)
  bool session_expiry = true;      // drop a session whose client stays silent too long
  std::size_t max_streams = 32;
  std::size_t max_nodes_per_page = 16;     // node-list page size (1-16)
  std::size_t max_resources_per_page = 0;  // 0 = as many as fit a frame
  std::size_t record_limit = 50000;        // frames kept in the record (oldest dropped)
};

// ---- frame record ----------------------------------------------------------------

enum class Direction : std::uint8_t { Rx, Tx };
enum class LinkKind : std::uint8_t { Udp, Discovery, Pty };

// Why a received frame was refused.
enum class Reject : std::uint8_t {
  BadMagic,       // first byte not 0x57
  BadVersion,     // version's high nibble not 1
  Truncated,      // fewer bytes than the header announces (or than a header)
  TooLarge,       // payload_len over 1480
  TrailingBytes,  // datagram longer than payload_len + 20
  BadCrc,         // trailer differs from the frame's CRC
};

std::string_view to_string(LinkKind k) noexcept;
std::string_view to_string(Reject r) noexcept;

// One frame seen by the device, in either direction.
struct RecordedFrame {
  std::uint64_t index = 0;  // position in the record, from 0
  Direction dir = Direction::Rx;
  LinkKind link = LinkKind::Udp;
  Clock::time_point at;
  std::vector<std::uint8_t> bytes;          // as received / as put on the wire
  std::optional<proto::WireHeader> header;  // absent when the header did not decode
  std::optional<Reject> reject;             // Rx: why the frame was refused
  std::string fault;                        // Tx: the fault rules applied, "" for none
  bool sent = true;                         // Tx: false when a fault suppressed it

  bool ok() const noexcept { return !reject.has_value(); }
  std::uint8_t msg_type() const noexcept { return header ? header->msg_type : 0xFF; }
  bool retransmission() const noexcept { return header && (header->flags & proto::kFlagRetransmit) != 0; }
  std::span<const std::uint8_t> payload() const noexcept;
};

using FramePredicate = std::function<bool(const RecordedFrame&)>;
// Accepted received frames of one message type.
FramePredicate is_rx(std::uint8_t msg_type);
// Frames put on the wire (or suppressed) of one message type.
FramePredicate is_tx(std::uint8_t msg_type);

struct Stats {
  std::uint64_t rx_frames = 0;    // accepted
  std::uint64_t rx_rejected = 0;  // every rejected frame, by any check below
  std::uint64_t rx_bad_magic = 0;
  std::uint64_t rx_bad_version = 0;
  std::uint64_t rx_bad_length = 0;  // too short, over 1480 bytes, or datagram length not payload + 20
  std::uint64_t rx_bad_crc = 0;
  std::uint64_t rx_garbage_bytes = 0;  // serial bytes skipped outside frames
  std::uint64_t tx_frames = 0;         // put on the wire
  std::uint64_t tx_suppressed = 0;     // dropped by a fault or while silent
};

// ---- fault rules -------------------------------------------------------------------

enum class FaultKind : std::uint8_t {
  Drop,       // the frame is not sent
  Delay,      // sent param milliseconds late
  Duplicate,  // sent twice
  Status,     // response status replaced by param
  Truncate,   // payload cut to param bytes (header and CRC consistent)
  Oversize,   // payload padded with zeros to 1481 bytes (header and CRC consistent)
  BadCrc,     // CRC trailer inverted
  Garbage,    // param garbage bytes written before the frame
  Split,      // written in param pieces (separate writes / datagrams), 2 ms apart
  Session,    // header session id replaced by param (an answer of another session)
};

std::string_view to_string(FaultKind k) noexcept;

inline constexpr std::uint8_t kAnyType = 0xFF;

// Applies to the next `count` frames of message type `msg_type` that the
// device sends (a response type, 0x50 / 0x51 for stream frames, or kAnyType).
struct FaultRule {
  FaultKind kind = FaultKind::Drop;
  std::uint8_t msg_type = kAnyType;
  std::uint32_t count = 1;
  std::uint32_t param = 0;
};

// Applies to the next `count` fragmented stream messages.
enum class FragmentFault : std::uint8_t {
  Reorder,    // fragments sent last to first
  Duplicate,  // fragment 0 sent twice
  Drop,       // the last fragment is not sent
};

std::string_view to_string(FragmentFault f) noexcept;

// ---- what the device did -----------------------------------------------------------

struct Execution {
  Clock::time_point at;
  std::string path;  // full path
  std::uint16_t node_id = 0;
  std::vector<std::uint8_t> value;
};

// A message the client published (STREAM_DATA, or reassembled fragments).
struct PublishedMessage {
  Clock::time_point at;
  std::uint16_t stream_id = 0;
  std::string path;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> data;
  std::uint16_t fragments = 0;  // 0 for STREAM_DATA
};

struct SessionInfo {
  std::uint32_t session_id = 0;
  LinkKind link = LinkKind::Udp;
  std::uint16_t heartbeat_interval_ms = 0;
  std::uint8_t session_timeout_count = 0;
  std::int64_t applied_offset_us = 0;
};

struct StreamInfo {
  std::uint16_t stream_id = 0;
  std::string path;
  std::uint16_t node_id = 0;
  bool publish = false;
  std::uint16_t rate_hz = 0;
  std::uint32_t sent = 0;  // messages generated so far
};

// ---- the device ----------------------------------------------------------------------

class Device {
 public:
  // Opens the transports and starts the I/O thread.
  static kivo::Result<std::unique_ptr<Device>, std::string> start(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Stops the thread and closes everything; called by the destructor.
  void stop();

  const Profile& profile() const noexcept;
  std::string udp_endpoint() const;  // "IP:PORT", "" without UDP
  std::uint16_t udp_port() const noexcept;
  std::string pty_path() const;  // slave path, "" without pty or after unplug
  std::string pty_link() const;  // the symlink, "" without one
  bool discovery_listening() const noexcept;

  // Fault rules.
  void add_fault(const FaultRule& rule);
  void add_fragment_fault(FragmentFault fault, std::uint32_t count = 1);
  void set_endless_pages(bool on);
  // Stops every transmission (answers and stream data) for `duration`, or
  // until resume() when none is given.
  void go_silent(std::optional<std::chrono::milliseconds> duration = std::nullopt);
  void resume();
  // Sends n stream messages at once on every active stream of the path (or
  // on the stream with that id when `path_or_id` is a number).
  kivo::Result<std::size_t, std::string> burst(std::string_view path_or_id, std::uint32_t n);
  // Sends one stream message with exactly these bytes on every active stream
  // of the path; the number of streams it went to.
  kivo::Result<std::size_t, std::string> send_message(std::string_view path, std::vector<std::uint8_t> bytes);
  // From the next message on, the replay streams of the path play these
  // payloads, from the first (a path that is not a replay stream is refused).
  // A clocked replay (the profile's replay_hz) counts the file's time from
  // `epoch` (now when none), files switched with one epoch playing together;
  // `replay_hz`, when not 0, is the rate this file was sampled at.
  kivo::Result<kivo::Unit, std::string> set_replay(std::string_view path,
                                                   std::shared_ptr<const ReplayPayloads> payloads,
                                                   std::optional<Clock::time_point> epoch = std::nullopt,
                                                   std::uint16_t replay_hz = 0);
  // Closes the pty (both sides) and removes its symlink: the client sees the
  // device unplugged.
  void unplug();
  void clear_faults();
  void set_clock_skew(std::int64_t us);

  // Flash log (see flash_log.hpp): sets the ring's bytes and serves the
  // protocol from then on; every call starts a new snapshot.
  void set_flash_log(std::vector<std::uint8_t> ring);
  // Answers the next `rule.count` chunk reads as the rule says (rules apply
  // in the order added).
  void add_flash_reply(const FlashReplyRule& rule);
  // Every normal OK reply in the legacy form (no echo), as old firmware does.
  void set_flash_legacy(bool on);
  std::uint32_t flash_snapshot_id() const;
  // The chunk requests received, in order.
  std::vector<FlashRequest> flash_requests() const;

  // The second-generation hand's fingertip boards (served when the profile
  // has "fingertip/info_chunk" or "{finger}/tactile/tactile_state"):
  // the information block of finger 0-4 (postcard FingertipSensorInfo; a
  // default one per finger until set), read in chunks of `bytes` bytes;
  void set_fingertip_info(std::uint8_t finger, std::vector<std::uint8_t> block);
  void set_fingertip_chunk_bytes(std::size_t bytes);
  // the next `count` chunk reads echo an offset one past the one asked for;
  void add_fingertip_echo_fault(std::uint32_t count = 1);
  // after each status query of finger 0-4, its first `reads` reads of
  // "tactile_state" give 255 (pending);
  void set_tactile_pending(std::uint8_t finger, std::uint32_t reads);
  // every GET and SET of a resource of the node answers NodeOffline.
  void set_node_offline(std::string_view node_path, bool offline);

  // Values, by full path (node path and resource path).
  std::optional<std::vector<std::uint8_t>> value(std::string_view path) const;
  kivo::Result<kivo::Unit, std::string> set_value(std::string_view path, std::vector<std::uint8_t> bytes);

  // Inspection.
  std::vector<RecordedFrame> frames() const;
  std::vector<RecordedFrame> frames(const FramePredicate& pred) const;
  std::size_t count(const FramePredicate& pred) const;
  // The first recorded frame (old or new) that matches, waiting up to `timeout`.
  std::optional<RecordedFrame> wait_frame(const FramePredicate& pred, std::chrono::milliseconds timeout) const;
  // Waits until at least n frames match.
  bool wait_count(const FramePredicate& pred, std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_record();
  Stats stats() const;
  std::optional<SessionInfo> session() const;
  std::vector<StreamInfo> streams() const;
  std::vector<Execution> executions() const;
  std::vector<PublishedMessage> published() const;

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_devsim
