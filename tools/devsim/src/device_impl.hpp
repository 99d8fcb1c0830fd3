// Internal state of the device emulator, shared by the protocol engine
// (engine.cpp) and the I/O loop (device.cpp). Everything below is guarded by
// Impl::mu.
#pragma once

#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/status.hpp"
#include "kivo_devsim/device.hpp"

namespace kivo_devsim {

inline constexpr std::uint8_t kDeviceProtocolVersion = 0x01;
inline constexpr std::size_t kFragmentSize = 1024;
inline constexpr std::size_t kMaxFragments = 64;
inline constexpr std::size_t kPtyBacklogLimit = std::size_t{1} << 20;
inline constexpr auto kSerialIdle = std::chrono::milliseconds(200);
// A rate-driven stream sends the periods it missed, at most this many per
// pass of the I/O loop, and gives up periods older than kMaxCatchUp.
inline constexpr std::size_t kCatchUpSlice = 64;
inline constexpr auto kMaxCatchUp = std::chrono::milliseconds(250);
inline constexpr auto kSplitGap = std::chrono::milliseconds(2);

struct Peer {
  LinkKind link = LinkKind::Udp;
  sockaddr_in addr{};  // UDP and discovery links
};

struct NodeRt {
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  std::string path;
};

// One resource of one node.
struct ResourceRt {
  std::size_t spec = 0;  // index into the profile's resources
  std::uint16_t node_id = 0;
  std::uint16_t resource_id = 0;
  std::string path;  // full path
  std::vector<std::uint8_t> value;
  std::uint16_t rate_hz = 0;    // current stream rate
  std::uint16_t native_hz = 0;  // current native rate (its gear's, when it has one)
  // The payloads a replay stream plays instead of the profile's file.
  std::shared_ptr<const ReplayPayloads> replay;
  // A clocked replay: the rate its file was sampled at, and when the file
  // came in (it plays from there on).
  std::uint16_t replay_hz = 0;
  Clock::time_point replay_epoch;
};

struct FragmentGroup {
  std::vector<std::optional<std::vector<std::uint8_t>>> slots;
  std::uint32_t total_len = 0;
  std::uint16_t received = 0;
};

struct StreamRt {
  std::uint16_t id = 0;
  std::size_t res = 0;
  bool publish = false;
  Peer peer;
  std::uint32_t counter = 0;
  std::uint32_t replay_base = 0;  // counter at the last switch of the replay file
  std::uint32_t sent = 0;
  Clock::time_point next_due;
  // A clocked replay's stamps: the wall time (us) of a moment of the steady
  // clock, taken at its first message, so that its periods are exact.
  std::optional<std::pair<Clock::time_point, std::int64_t>> wall_anchor;
  std::map<std::uint64_t, FragmentGroup> groups;  // publish: by timestamp
};

struct Session {
  std::uint32_t id = 0;
  Peer peer;
  std::uint16_t heartbeat_interval_ms = 0;
  std::uint8_t session_timeout_count = 0;
  Clock::time_point last_rx;
};

// One write on a link (a whole frame, or a piece of one).
struct Outgoing {
  Peer to;
  std::vector<std::uint8_t> bytes;
  std::optional<RecordedFrame> record;  // recorded when written
};

// The flash-log ring and how the next chunk reads are answered.
struct FlashLogRt {
  bool on = false;
  std::vector<std::uint8_t> ring;
  std::uint32_t snapshot_id = 0;
  std::optional<FlashRequest> request;  // the last one written
  std::deque<FlashReplyRule> rules;
  bool legacy = false;
  std::vector<FlashRequest> requests;
};

// The fingertip boards of the second-generation hand.
struct FingertipRt {
  std::array<std::optional<std::vector<std::uint8_t>>, 5> info;   // none: the default block
  std::optional<std::pair<std::uint8_t, std::uint16_t>> request;  // finger, offset
  std::size_t chunk_bytes = 16;
  std::uint32_t echo_faults = 0;
  std::array<std::uint32_t, 5> pending_reads{};
  std::array<std::uint32_t, 5> pending_left{};
  std::set<std::string, std::less<>> offline_nodes;
};

struct Device::Impl {
  Options opt;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::thread thread;
  bool running = false;

  int wake_rd = -1;
  int wake_wr = -1;
  int udp_fd = -1;
  int disc_fd = -1;
  int pty_master = -1;
  int pty_slave = -1;
  std::string pty_name;
  std::string link_path;
  sockaddr_in udp_addr{};

  // Device model built from the profile.
  std::vector<NodeRt> nodes;
  std::vector<ResourceRt> res;
  std::map<std::uint32_t, std::size_t> by_key;  // node_id << 16 | resource_id
  std::vector<std::vector<proto::NodeTypeInfo>> type_pages;
  std::vector<std::vector<proto::NodeInfo>> node_pages;

  // Session and streams.
  std::optional<Session> session;
  std::optional<std::uint32_t> expired_id;
  std::uint32_t next_session_id = 0x5E550001;
  std::int64_t applied_offset_us = 0;
  std::int64_t skew_us = 0;
  std::map<std::uint16_t, StreamRt> streams;
  std::uint16_t next_stream_id = 1;
  std::uint32_t tx_seq = 1;

  // Faults.
  std::vector<FaultRule> rules;
  std::deque<std::pair<FragmentFault, std::uint32_t>> fragment_faults;
  bool endless_pages = false;
  bool silent = false;
  std::optional<Clock::time_point> silent_until;

  FlashLogRt flash;
  FingertipRt fingertip;

  // Output.
  std::multimap<Clock::time_point, Outgoing> outq;
  bool batching = false;
  std::vector<Outgoing> tx_batch;
  std::deque<std::vector<std::uint8_t>> pty_backlog;
  std::size_t pty_backlog_bytes = 0;

  // Serial input.
  std::vector<std::uint8_t> serial_buf;
  Clock::time_point serial_last;

  // Record.
  std::deque<RecordedFrame> record;
  std::uint64_t next_index = 0;
  Stats st;
  std::vector<Execution> execs;
  std::vector<PublishedMessage> pubs;

  // Destinations the device may send to (loopback and this host's addresses).
  std::set<std::uint32_t> local_addrs;
  Clock::time_point local_refresh;

  // engine.cpp
  kivo::Result<kivo::Unit, std::string> build_model();
  void on_datagram(LinkKind link, std::span<const std::uint8_t> bytes, const sockaddr_in& from);
  void on_serial(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void parse_serial(bool idle);
  void handle(const Peer& from, const proto::WireFrame& f);
  // One handler per message family; handle() finds it in a table by the
  // message type and checks the session first for those that need one.
  struct Request;
  void on_discover(const Request& q);
  void on_hello(const Request& q);
  void on_stream_data(const Request& q);
  void on_heartbeat(const Request& q);
  void on_disconnect(const Request& q);
  void on_page(const Request& q);
  void on_time_sync(const Request& q);
  void on_time_apply(const Request& q);
  void on_get(const Request& q);
  void on_set(const Request& q);
  void on_stream_open(const Request& q);
  void on_cancel(const Request& q);
  void run_timers(Clock::time_point now);
  Clock::time_point next_deadline(Clock::time_point now) const;
  // `due`: the time the message was scheduled for (now when none).
  void generate(StreamRt& s, std::optional<Clock::time_point> due = std::nullopt);
  // A SET of a gear's native rate: the gear's streams change rate and
  // rate/capabilities says so. False when `path` is no gear's.
  bool set_gear(std::string_view path, std::span<const std::uint8_t> value, kivo_core::StatusCode& status);
  void refresh_rate_capabilities();
  // When a stream of `r` sends next from `now` on: a clocked replay's
  // messages fall on its periods counted from the file's start, so that the
  // samples of its file and the moments they are sent for coincide.
  Clock::time_point sample_due(const ResourceRt& r, Clock::time_point now) const;
  void send_stream_message(StreamRt& s, std::uint64_t timestamp, const std::vector<std::uint8_t>& data);
  void emit(const Peer& to, proto::WireFrame& f, const std::string& note = {});
  void record_rx(LinkKind link, std::span<const std::uint8_t> bytes, std::optional<proto::WireHeader> h,
                 std::optional<Reject> reject);
  void push_record(RecordedFrame r);
  std::uint64_t device_us() const;
  void end_session(bool expired);
  ResourceRt* find_resource(std::string_view path);
  std::string rate_capabilities_value() const;

  // flash_log.cpp: the value a GET of a flash-log resource reads, or nothing
  // when the path is not served by the ring; a SET of the request.
  std::optional<std::vector<std::uint8_t>> flash_get(std::string_view path);
  bool flash_set(std::string_view path, std::span<const std::uint8_t> value);

  // fingertip.cpp: NodeOffline for a resource of an offline node; the value
  // a GET of a fingertip resource reads instead of the stored one; what a
  // SET of one starts (a chunk request, a status query).
  std::optional<kivo_core::StatusCode> fingertip_refusal(const ResourceRt& r) const;
  std::optional<std::vector<std::uint8_t>> fingertip_get(const ResourceRt& r);
  void fingertip_set(const ResourceRt& r, std::span<const std::uint8_t> value);

  // device.cpp
  void flush(Clock::time_point now);
  // Transmits (unless silent) and records one outgoing frame; while a timer
  // pass collects its stream frames, a UDP frame waits in tx_batch instead.
  void put_on_wire(Outgoing o, Clock::time_point now);
  // Puts the collected frames on the wire, as many per system call as fit.
  void send_batch(Clock::time_point now);
  void record_sent(Outgoing& o, bool on_wire, Clock::time_point now);
  bool transmit(const Peer& to, std::span<const std::uint8_t> bytes);
  void write_pty();
  bool is_local(const in_addr& a);
  void close_pty();
  void wake();
  void loop();
};

}  // namespace kivo_devsim
