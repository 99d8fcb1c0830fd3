/*
 * Turns one line of text into a call on a Device and a text reply. The line is split at blanks,
 * the first word picks the command, and the commands handled here check and convert their other
 * words before they change the device, so a malformed line leaves it as it was. A reply carries
 * its data lines first and "OK" last, or a single "ERR" line with the reason. Nothing is kept
 * between lines: rules, values and records all live in the Device. The message type table serves
 * both directions, names to numbers for fault rules and numbers to names for frame listings.
 */
#include "kivo_devsim/control.hpp"

#include "kivo_devsim/motion.hpp"

#include <array>
#include <charconv>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace kivo_devsim {

namespace {

struct TypeName {
  std::uint8_t type;
  std::string_view name;
};

// Below 0x50 a request has an even number and its response is the next odd one, which
// parse_msg_type relies on. The array size is written out: too small a number does not compile,
// too large a one leaves entries with type 0 and an empty name.
constexpr std::array<TypeName, 28> kTypes{{
    {0x00, "DISCOVER"},
    {0x01, "DISCOVER_RESP"},
    {0x02, "HELLO"},
    {0x03, "HELLO_RESP"},
    {0x04, "HEARTBEAT"},
    {0x05, "HEARTBEAT_RESP"},
    {0x06, "DISCONNECT"},
    {0x07, "DISCONNECT_RESP"},
    {0x08, "NODE_TYPE_PAGE"},
    {0x09, "NODE_TYPE_PAGE_RESP"},
    {0x0A, "NODE_LIST_PAGE"},
    {0x0B, "NODE_LIST_PAGE_RESP"},
    {0x0C, "TIME_SYNC"},
    {0x0D, "TIME_SYNC_RESP"},
    {0x0E, "TIME_APPLY"},
    {0x0F, "TIME_APPLY_RESP"},
    {0x20, "GET"},
    {0x21, "GET_RESP"},
    {0x22, "SET"},
    {0x23, "SET_RESP"},
    {0x30, "PUB"},
    {0x31, "PUB_RESP"},
    {0x32, "SUB"},
    {0x33, "SUB_RESP"},
    {0x34, "CANCEL"},
    {0x35, "CANCEL_RESP"},
    {0x50, "STREAM_DATA"},
    {0x51, "STREAM_FRAGMENT"},
}};

// Nothing ties this text to the command chain in run_control_line, so a new command has to be
// added in both places. The final newline puts the "OK" that follows on a line of its own.
constexpr std::string_view kHelp =
    "commands (TYPE: a message name such as GET or GET_RESP, STREAM_DATA, ANY, or a number;\n"
    "          a request name means its response; N defaults to 1):\n"
    "  drop TYPE [N]            do not send the next N frames of TYPE\n"
    "  delay TYPE MS [N]        send them MS milliseconds late\n"
    "  dup TYPE [N]             send them twice\n"
    "  status TYPE CODE [N]     replace their status with CODE\n"
    "  truncate TYPE BYTES [N]  cut their payload to BYTES\n"
    "  oversize TYPE [N]        pad their payload to 1481 bytes\n"
    "  badcrc TYPE [N]          corrupt their CRC\n"
    "  garbage TYPE BYTES [N]   write BYTES garbage bytes before them\n"
    "  split TYPE PIECES [N]    write them in PIECES separate writes\n"
    "  foreign TYPE ID [N]      send them with session id ID (answers of another session)\n"
    "  frag reorder|dup|drop [N]  disturb the next N fragmented stream messages\n"
    "  pages endless|normal     capability pages that never end\n"
    "  burst PATH|STREAM_ID N   send N stream messages at once\n"
    "  silent [MS]              send nothing (for MS milliseconds)\n"
    "  resume                   end silence\n"
    "  unplug                   close the pty\n"
    "  skew US                  device clock offset from the host clock\n"
    "  clear                    remove every fault rule\n"
    "  get PATH / set PATH HEX  read or write a resource value\n"
    "  emit PATH HEX            send one stream message now on every stream of PATH\n"
    "  replay PATH FILE         the replay stream PATH plays FILE (relative: to the profiles folder)\n"
    "                           from its first payload, from the next message on\n"
    "  motion hand|calibrate|tactile POSE|imu-mount SEGMENT  the glove's streams play a motion (docs/emulator.md)\n"
    "  flash-log sample | load FILE  the device's flash-log ring: the built-in sample, or FILE's bytes\n"
    "  offline NODE on|off      every GET and SET on the node's resources answers NodeOffline\n"
    "  tactile-pending F N      after a status query, finger F's next N tactile_state reads are 255\n"
    "  info-echo [N]            the next N fingertip info chunks echo the wrong offset\n"
    "  stats | session | streams | executions | published | frames [N] | reset-record\n";

// The words are views into the line, so they must not outlive it. A carriage return counts as a
// blank, which lets "drop GET 2\r" give the three words "drop", "GET" and "2". There is no
// quoting, so a path or file name cannot contain blanks.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Blanks at the end of the line leave an empty range here. Skipping it means no word is empty,
    // and callers may use front() without a check.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Reads a whole word as decimal, or as hex after "0x", and gives nullopt for anything that does
// not fit T. For std::uint8_t, "0x1F" gives 31, while "300", "-3" and "12ab" are refused.
template <class T>
std::optional<T> parse_num(std::string_view s) {
  int base = 10;
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // A bare "0x" is not longer than two characters, so it stays decimal, stops at the "x" and is
  // refused below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Parsing goes through a 64-bit value of the same signedness, so that the range check against T
  // sees the true number and not a wrapped one.
  std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t> v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // compared too.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    if (negative) v = -v;
  } else if (negative) {
    return std::nullopt;
  }
  if (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::min()) return std::nullopt;
  return static_cast<T>(v);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (auto b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

// Reverses hex(): "0a1f" gives the bytes 0x0a and 0x1f, in either letter case. An odd number of
// digits is refused, and an empty text gives an empty value.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    // The added "0x" makes parse_num read the pair in base 16. Without it "10" would become 10
    // instead of 16.
    auto b = parse_num<std::uint8_t>(fmt::format("0x{}", s.substr(i, 2)));
    if (!b) return std::nullopt;
    out.push_back(*b);
  }
  return out;
}

std::string err(std::string_view why) { return fmt::format("ERR {}\n", why); }

// Builds the line in the order index, direction, link, time, then the parts that apply. A frame
// without a parsed header still shows its size and, if set, its reject reason and fault text.
std::string frame_line(const RecordedFrame& f) {
  const auto t = std::chrono::duration_cast<std::chrono::microseconds>(f.at.time_since_epoch()).count();
  std::string s =
      fmt::format("FRAME {} {} {} t={}", f.index, f.dir == Direction::Rx ? "rx" : "tx", to_string(f.link), t);
  if (f.header) {
    s +=
        fmt::format(" type={} flags=0x{:02x} session=0x{:08x} seq={} node={} len={}", msg_type_name(f.header->msg_type),
                    f.header->flags, f.header->session_id, f.header->seq, f.header->node_id, f.header->payload_len);
  }
  s += fmt::format(" bytes={}", f.bytes.size());
  if (f.reject) s += fmt::format(" reject={}", to_string(*f.reject));
  if (!f.sent) s += " suppressed";
  if (!f.fault.empty()) s += fmt::format(" fault=\"{}\"", f.fault);
  return s + "\n";
}

}  // namespace

// Fault rules act on what the device sends, so a request name is turned into its response: "GET"
// (0x20) gives 0x21, and "GET_RESP" gives 0x21 as well. A number is taken literally, so "0x20"
// stays 0x20. Names match in either letter case.
std::optional<std::uint8_t> parse_msg_type(std::string_view text) {
  std::string upper(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "ANY") return kAnyType;
  for (const auto& t : kTypes) {
    if (t.name == upper) {
      // Stream messages from 0x50 on have no response, so the even number of STREAM_DATA must not
      // be raised to that of STREAM_FRAGMENT.
      const bool request = t.type < 0x50 && (t.type & 1) == 0;
      return request ? static_cast<std::uint8_t>(t.type + 1) : t.type;
    }
  }
  // EXECUTE has no entry in the table; it shares the number of SET_RESP.
  if (upper == "EXECUTE") return 0x23;
  return parse_num<std::uint8_t>(text);
}

// A type outside the table is printed as a number such as "0x40", which parse_msg_type reads back
// to the same value.
std::string msg_type_name(std::uint8_t type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return std::string(t.name);
  }
  return fmt::format("0x{:02X}", type);
}

// A blank line or one that starts with "#" gets an empty reply, without even an "OK", so a caller
// must not wait for one.
std::string run_control_line(Device& dev, std::string_view line) {
  const auto w = split_words(line);
  if (w.empty() || w[0].front() == '#') return "";
  const std::string_view cmd = w[0];
  // A missing count means 1, while one that is not a number gives nullopt. Surplus words are not
  // noticed here, so each caller checks the number of words itself.
  auto count_at = [&](std::size_t i) -> std::optional<std::uint32_t> {
    if (w.size() <= i) return 1u;
    return parse_num<std::uint32_t>(w[i]);
  };

  struct RuleCmd {
    std::string_view name;
    FaultKind kind;
    bool has_param;
  };
  // The commands that add a fault rule differ just in name, kind and whether a value follows the
  // type, so one loop handles them all. It returns on a match; other commands fall through to the
  // chain below.
  static constexpr RuleCmd kRules[] = {
      {"drop", FaultKind::Drop, false},        {"delay", FaultKind::Delay, true},
      {"dup", FaultKind::Duplicate, false},    {"status", FaultKind::Status, true},
      {"truncate", FaultKind::Truncate, true}, {"oversize", FaultKind::Oversize, false},
      {"badcrc", FaultKind::BadCrc, false},    {"garbage", FaultKind::Garbage, true},
      {"split", FaultKind::Split, true},       {"foreign", FaultKind::Session, true},
  };
  for (const auto& rc : kRules) {
    if (cmd != rc.name) continue;
    // Counts the command word too. "delay GET 50 2" has a value, so need is 3, the line may have 3
    // or 4 words, and the count is the word at index 3.
    const std::size_t need = rc.has_param ? 3 : 2;
    if (w.size() < need || w.size() > need + 1) {
      return err(fmt::format("usage: {} TYPE{} [N]", rc.name, rc.has_param ? " VALUE" : ""));
    }
    auto type = parse_msg_type(w[1]);
    if (!type) return err(fmt::format("unknown message type '{}'", w[1]));
    FaultRule rule{rc.kind, *type, 1, 0};
    if (rc.has_param) {
      auto p = parse_num<std::uint32_t>(w[2]);
      if (!p) return err(fmt::format("'{}' is not a number", w[2]));
      rule.param = *p;
    }
    auto n = count_at(need);
    // Device::add_fault ignores a rule with count 0, so a zero is refused here and not answered
    // with "OK".
    if (!n || *n == 0) return err("N must be a positive number");
    rule.count = *n;
    dev.add_fault(rule);
    return "OK\n";
  }

  if (cmd == "help") return std::string(kHelp) + "OK\n";
  if (cmd == "frag") {
    if (w.size() < 2 || w.size() > 3) return err("usage: frag reorder|dup|drop [N]");
    std::optional<FragmentFault> f;
    if (w[1] == "reorder") f = FragmentFault::Reorder;
    if (w[1] == "dup") f = FragmentFault::Duplicate;
    if (w[1] == "drop") f = FragmentFault::Drop;
    auto n = count_at(2);
    if (!f || !n || *n == 0) return err("usage: frag reorder|dup|drop [N]");
    dev.add_fragment_fault(*f, *n);
    return "OK\n";
  }
  if (cmd == "pages") {
    if (w.size() != 2 || (w[1] != "endless" && w[1] != "normal")) return err("usage: pages endless|normal");
    dev.set_endless_pages(w[1] == "endless");
    return "OK\n";
  }
  if (cmd == "burst") {
    // The number of words is tested before w[2] is read, so a short line ends in the usage error.
    auto n = w.size() == 3 ? parse_num<std::uint32_t>(w[2]) : std::nullopt;
    if (!n) return err("usage: burst PATH|STREAM_ID N");
    auto r = dev.burst(w[1], *n);
    if (!r) return err(r.error());
    // messages is the number for each stream: with streams=2 and messages=10 the device generated
    // 20.
    return fmt::format("BURST streams={} messages={}\nOK\n", r.value(), *n);
  }
  if (cmd == "silent") {
    if (w.size() == 1) {
      dev.go_silent();
      return "OK\n";
    }
    auto ms = w.size() == 2 ? parse_num<std::uint32_t>(w[1]) : std::nullopt;
    if (!ms) return err("usage: silent [MS]");
    dev.go_silent(std::chrono::milliseconds(*ms));
    return "OK\n";
  }
  if (cmd == "resume") {
    dev.resume();
    return "OK\n";
  }
  if (cmd == "unplug") {
    dev.unplug();
    return "OK\n";
  }
  if (cmd == "skew") {
    // The value is signed and replaces the earlier skew; it is not added to it.
    auto us = w.size() == 2 ? parse_num<std::int64_t>(w[1]) : std::nullopt;
    if (!us) return err("usage: skew US");
    dev.set_clock_skew(*us);
    return "OK\n";
  }
  if (cmd == "clear") {
    dev.clear_faults();
    return "OK\n";
  }
  if (cmd == "get") {
    if (w.size() != 2) return err("usage: get PATH");
    auto v = dev.value(w[1]);
    if (!v) return err(fmt::format("no resource '{}'", w[1]));
    return fmt::format("VALUE {}\nOK\n", hex(*v));
  }
  if (cmd == "set") {
    if (w.size() != 3) return err("usage: set PATH HEX");
    auto bytes = unhex(w[2]);
    if (!bytes) return err("value must be hex digits");
    auto r = dev.set_value(w[1], std::move(*bytes));
    if (!r) return err(r.error());
    return "OK\n";
  }
  if (cmd == "motion") return run_motion_command(dev, w);
  if (cmd == "offline") {
    if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) return err("usage: offline NODE on|off");
    dev.set_node_offline(w[1], w[2] == "on");
    return "OK\n";
  }
  if (cmd == "tactile-pending") {
    auto finger = w.size() == 3 ? parse_num<std::uint8_t>(w[1]) : std::nullopt;
    auto n = w.size() == 3 ? parse_num<std::uint32_t>(w[2]) : std::nullopt;
    // Fingers are numbered from 0 to 4. The size tests above leave both values empty on a wrong
    // word count, so this one check covers it as well.
    if (!finger || !n || *finger > 4) return err("usage: tactile-pending FINGER(0-4) N");
    dev.set_tactile_pending(*finger, *n);
    return "OK\n";
  }
  if (cmd == "info-echo") {
    auto n = count_at(1);
    if (!n || *n == 0 || w.size() > 2) return err("usage: info-echo [N]");
    dev.add_fingertip_echo_fault(*n);
    return "OK\n";
  }
  if (cmd == "emit") {
    if (w.size() != 3) return err("usage: emit PATH HEX");
    auto bytes = unhex(w[2]);
    if (!bytes) return err("message must be hex digits");
    // The same bytes go to each active stream of the path that the device sends on. A path without
    // one is an error, not "streams=0".
    auto r = dev.send_message(w[1], std::move(*bytes));
    if (!r) return err(r.error());
    return fmt::format("EMIT streams={}\nOK\n", r.value());
  }
  if (cmd == "replay") {
    if (w.size() != 3) return err("usage: replay PATH FILE");
    std::filesystem::path file(w[2]);
    if (file.is_relative()) file = profile_dir() / file;
    // The file is read and parsed before the device is touched, so an unreadable one leaves the
    // current replay running.
    auto payloads = read_replay_file(file);
    if (!payloads) return err(payloads.error());
    auto r = dev.set_replay(w[1], std::make_shared<const ReplayPayloads>(std::move(payloads).value()));
    if (!r) return err(r.error());
    return "OK\n";
  }
  if (cmd == "stats") {
    const Stats s = dev.stats();
    return fmt::format(
        "STATS rx={} rejected={} bad_magic={} bad_version={} bad_length={} bad_crc={} garbage_bytes={} tx={} "
        "suppressed={}\nOK\n",
        s.rx_frames, s.rx_rejected, s.rx_bad_magic, s.rx_bad_version, s.rx_bad_length, s.rx_bad_crc, s.rx_garbage_bytes,
        s.tx_frames, s.tx_suppressed);
  }
  if (cmd == "session") {
    auto s = dev.session();
    if (!s) return "SESSION none\nOK\n";
    return fmt::format("SESSION id=0x{:08x} link={} heartbeat_ms={} timeout_count={} offset_us={}\nOK\n", s->session_id,
                       to_string(s->link), s->heartbeat_interval_ms, s->session_timeout_count, s->applied_offset_us);
  }
  if (cmd == "streams") {
    std::string out;
    for (const auto& s : dev.streams()) {
      out += fmt::format("STREAM id={} path={} node={} {} rate_hz={} sent={}\n", s.stream_id, s.path, s.node_id,
                         s.publish ? "pub" : "sub", s.rate_hz, s.sent);
    }
    return out + "OK\n";
  }
  if (cmd == "executions") {
    std::string out;
    for (const auto& e : dev.executions()) {
      out += fmt::format("EXEC path={} node={} value={}\n", e.path, e.node_id, hex(e.value));
    }
    return out + "OK\n";
  }
  if (cmd == "published") {
    std::string out;
    for (const auto& p : dev.published()) {
      out += fmt::format("PUBLISHED stream={} path={} timestamp={} fragments={} len={}\n", p.stream_id, p.path,
                         p.timestamp, p.fragments, p.data.size());
    }
    return out + "OK\n";
  }
  if (cmd == "frames") {
    auto n = w.size() == 2 ? parse_num<std::uint32_t>(w[1]) : std::optional<std::uint32_t>(20);
    if (!n || w.size() > 2) return err("usage: frames [N]");
    const auto all = dev.frames();
    std::string out;
    // Shows the newest N: with 50 frames and N=20 the listing starts at index 30. The comparison
    // keeps the unsigned subtraction from wrapping when fewer than N are recorded.
    const std::size_t first = all.size() > *n ? all.size() - *n : 0;
    for (std::size_t i = first; i < all.size(); ++i) out += frame_line(all[i]);
    return out + "OK\n";
  }
  if (cmd == "reset-record") {
    dev.clear_record();
    return "OK\n";
  }
  // Tried last, so the names above take precedence. An empty result means that the word is no
  // flash-log command either.
  if (auto reply = run_flash_log_command(dev, w)) return *reply;
  return err(fmt::format("unknown command '{}' (try help)", cmd));
}

}  // namespace kivo_devsim
