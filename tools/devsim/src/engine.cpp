// The protocol engine of the emulated device: frame validation, the answers
// to every request, stream generators and the fault rules on the way out.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "device_impl.hpp"
#include "kivo_core/codec/by_schema.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/values.hpp"

namespace kivo_devsim {

namespace codec = kivo_core::codec;
namespace msg = proto::msg;
using kivo_core::StatusCode;

namespace {

// A system clock set before its epoch reads as 0, because a negative count cast to unsigned would
// become an enormous time.
std::uint64_t wall_us() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Decode errors without a case of their own become Truncated, which record_rx in turn counts under
// rx_bad_length.
Reject reject_of(kivo_core::CodecError e) {
  switch (e) {
    case kivo_core::CodecError::InvalidMagic: return Reject::BadMagic;
    case kivo_core::CodecError::UnsupportedVersion: return Reject::BadVersion;
    case kivo_core::CodecError::PayloadTooLarge: return Reject::TooLarge;
    case kivo_core::CodecError::ChecksumError: return Reject::BadCrc;
    default: return Reject::Truncated;
  }
}

template <class T>
std::vector<std::uint8_t> body_bytes(const T& body) {
  return codec::encode_postcard(body);
}

// Low byte first: the bytes 34 12 (hex) read as 0x1234. The caller must have checked that at + 1
// lies inside the span, since nothing is checked here.
std::uint16_t le16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

// Reply::send answers with the request's type plus one, so this test relies on requests having
// even types and answers odd ones. Stream types, from kStreamData up, are never responses,
// whatever their parity.
bool is_response_type(std::uint8_t t) { return t < msg::kStreamData && (t & 1) != 0; }

// The text that emit() puts into a recorded frame's fault field. Kinds for which emit() reads no
// parameter show just their name; the others show the name and the number, so a delay of 50 ends
// in " 50".
std::string fault_text(const FaultRule& r) {
  switch (r.kind) {
    case FaultKind::Drop:
    case FaultKind::Duplicate:
    case FaultKind::Oversize:
    case FaultKind::BadCrc: return std::string(to_string(r.kind));
    default: return fmt::format("{} {}", to_string(r.kind), r.param);
  }
}

}  // namespace

// ---- model -----------------------------------------------------------------------

kivo::Result<kivo::Unit, std::string> Device::Impl::build_model() {
  // Works in a fixed order: nodes, their types and resources first, then the rate capabilities,
  // then the two sets of pages cut from them. An error return leaves the model partly filled.
  const Profile& p = opt.profile;
  // Nodes with the same resource list share a node type.
  std::map<std::vector<std::size_t>, std::uint8_t> type_of;
  // types[t] holds the resource list of type id t + 1. The id stored in type_of is the size of
  // this vector right after the push, which keeps both in step.
  std::vector<std::vector<std::size_t>> types;
  for (const NodeSpec& n : p.nodes) {
    std::vector<std::size_t> specs;
    // Indices are gathered in profile order, so two nodes with the same resources give equal
    // vectors and find the same key in type_of.
    for (std::size_t i = 0; i < p.resources.size(); ++i) {
      const auto& nodes_of = p.resources[i].nodes;
      if (std::find(nodes_of.begin(), nodes_of.end(), n.path) != nodes_of.end()) specs.push_back(i);
    }
    auto it = type_of.find(specs);
    if (it == type_of.end()) {
      // Type ids start at 1 and fit one byte, so 255 is the last one. The check comes before the
      // push, as the cast below would otherwise wrap to 0.
      if (types.size() >= 255) return kivo::err(std::string("profile needs more than 255 node types"));
      types.push_back(specs);
      it = type_of.emplace(specs, static_cast<std::uint8_t>(types.size())).first;
    }
    nodes.push_back({n.node_id, it->second, n.path});
    for (std::size_t k = 0; k < specs.size(); ++k) {
      const ResourceSpec& spec = p.resources[specs[k]];
      ResourceRt r;
      r.spec = specs[k];
      r.node_id = n.node_id;
      // The id is the resource's place in its type's list, counted from 1. The node-type pages
      // below announce the same k + 1, and the two must stay equal, or a client would address the
      // wrong resource.
      r.resource_id = static_cast<std::uint16_t>(k + 1);
      r.path = full_path(n.path, spec.path);
      r.value = spec.value;
      r.rate_hz = spec.stream.rate_hz;
      r.native_hz = spec.stream.rate_hz;
      r.replay_hz = spec.stream.replay_hz;
      r.replay_epoch = Clock::now();
      // Node 2 with resource 3 gets the key 0x00020003. The map keeps an index and not a pointer,
      // because res moves its elements as it grows.
      by_key[(std::uint32_t{r.node_id} << 16) | r.resource_id] = res.size();
      res.push_back(std::move(r));
    }
  }
  // Runs once res is complete, since the capabilities are written into the value of an entry of
  // res and read native rates from the others.
  refresh_rate_capabilities();

  // Node-type pages: resources packed into frames, a type split over pages
  // when it does not fit one (the client merges pages of one type).
  const std::size_t budget = proto::kMaxPayloadLen - proto::kStatusPrefixLen - 3 - 2 - 3;
  // The page under construction and what it holds so far. `used` counts encoded bytes against the
  // budget, `page_resources` counts resources against the optional limit; both restart with each
  // page.
  std::vector<proto::NodeTypeInfo> page;
  std::size_t used = 0;
  std::size_t page_resources = 0;
  auto close_page = [&] {
    type_pages.push_back(std::move(page));
    // A moved-from vector has an unspecified content, so it is cleared before it is filled again.
    page.clear();
    used = 0;
    page_resources = 0;
  };
  for (std::size_t t = 0; t < types.size(); ++t) {
    proto::NodeTypeInfo info;
    info.type_id = static_cast<std::uint8_t>(t + 1);
    const std::size_t type_overhead = 1 + 3;
    // A type whose fixed part no longer fits starts on a new page, so its overhead is charged to
    // the page that carries it.
    if (used + type_overhead > budget) close_page();
    used += type_overhead;
    for (std::size_t k = 0; k < types[t].size(); ++k) {
      const ResourceSpec& spec = p.resources[types[t][k]];
      auto ri = kivo_core::ResourceInfo::make_checked(static_cast<std::uint16_t>(k + 1), spec.path, spec.access,
                                                      spec.schema_id,
                                                      static_cast<kivo_core::ResourcePriority>(spec.priority));
      if (!ri) return kivo::err(fmt::format("resource path '{}' does not fit", spec.path));
      ri->internal = spec.internal;
      const std::size_t size = codec::postcard_size(*ri);
      // A page is full by bytes or by number of resources; max_resources_per_page of 0 means no
      // limit on the number.
      const bool full =
          used + size > budget || (opt.max_resources_per_page != 0 && page_resources >= opt.max_resources_per_page);
      // Splits the type: the resources gathered so far stay on this page and the rest follow on
      // the next one under the same type_id. With a limit of 2 and enough bytes, a type of 5
      // resources is spread over pages as 2, 2 and 1.
      if (full && !info.resources.empty()) {
        page.push_back(std::move(info));
        info = proto::NodeTypeInfo{};
        info.type_id = static_cast<std::uint8_t>(t + 1);
        close_page();
        used = type_overhead;
      } else if (full && !page.empty()) {
        // This type has nothing on the page yet, but earlier types do. They are closed off and the
        // type moves to the fresh page whole, which is why `used` restarts at its overhead and not
        // at 0.
        close_page();
        used = type_overhead;
      }
      info.resources.push_back(*ri);
      used += size;
      ++page_resources;
    }
    // Also reached by a type with no resources, so the type ids named in the node list still
    // appear in the type pages.
    page.push_back(std::move(info));
  }
  // Closes the last, partly filled page. A profile without nodes still gets one empty type page,
  // so page 0 can be asked for.
  if (!page.empty() || type_pages.empty()) close_page();

  // The clamp turns a limit of 0 into 1, without which the loop below would not advance. With 8
  // per page, 20 nodes give pages of 8, 8 and 4.
  const std::size_t per_page = std::clamp<std::size_t>(opt.max_nodes_per_page, 1, proto::NodeListRespBody::kMaxNodes);
  for (std::size_t i = 0; i < nodes.size(); i += per_page) {
    std::vector<proto::NodeInfo> chunk;
    for (std::size_t k = i; k < std::min(nodes.size(), i + per_page); ++k) {
      chunk.push_back(proto::NodeInfo::make(nodes[k].node_id, nodes[k].type_id, nodes[k].path));
    }
    node_pages.push_back(std::move(chunk));
  }
  // on_page sends the page count and index as single bytes, so larger models are refused here
  // rather than cut down there.
  if (type_pages.size() > 255 || node_pages.size() > 255) {
    return kivo::err(std::string("profile needs more than 255 capability pages"));
  }
  return kivo::Unit{};
}

// Lists each subscribable resource with rate control and a nonzero profile rate, once per node
// that has it, with its current native rate. The string returned holds postcard bytes, not text.
std::string Device::Impl::rate_capabilities_value() const {
  kivo_core::schemas::RateCapabilities caps;
  const Profile& p = opt.profile;
  std::vector<std::string> gears;
  for (std::size_t i = 0; i < p.resources.size(); ++i) {
    const auto& spec = p.resources[i];
    if ((spec.access & kivo_core::access::kSubscribe) == 0 || !spec.stream.rate_control || spec.stream.rate_hz == 0) {
      continue;
    }
    for (const auto& n : spec.nodes) {
      const std::string path = full_path(n, spec.path);
      // The native rate comes from the running model, as set_gear may have changed it; the
      // profile's rate stands in for a path the model does not have.
      const auto rt = std::find_if(res.begin(), res.end(), [&](const ResourceRt& r) { return r.path == path; });
      const std::uint16_t native = rt != res.end() ? rt->native_hz : spec.stream.rate_hz;
      caps.entries.push_back({path, native});
      // A gear shared by several resources is listed once, right after the first of them and with
      // that one's native rate. set_gear gives all resources of a gear the same rate, so the first
      // speaks for the others from then on.
      if (!spec.stream.gear.empty() && std::find(gears.begin(), gears.end(), spec.stream.gear) == gears.end()) {
        gears.push_back(spec.stream.gear);
        caps.entries.push_back({spec.stream.gear, native});
      }
    }
  }
  const auto bytes = codec::encode_postcard(caps);
  return std::string(bytes.begin(), bytes.end());
}

// A stream that is not a clocked replay, or has no rate, is due at once. A moment before the
// file's start is moved up to that start.
Clock::time_point Device::Impl::sample_due(const ResourceRt& r, Clock::time_point now) const {
  if (r.replay_hz == 0 || r.rate_hz == 0 || now <= r.replay_epoch) return std::max(now, r.replay_epoch);
  const std::int64_t period = 1'000'000'000 / r.rate_hz;
  const std::int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - r.replay_epoch).count();
  // Rounds up to a whole period from the epoch. At 100 Hz the period is 10 ms: 25 ms after the
  // epoch gives 30 ms, while exactly 20 ms stays at 20 ms, so a moment already on the grid is not
  // put off.
  return r.replay_epoch + std::chrono::nanoseconds((since + period - 1) / period * period);
}

// A value that the profile states itself is left as it is. Must be called again after each change
// of a native rate, as set_gear does, or a GET would show the old rates.
void Device::Impl::refresh_rate_capabilities() {
  for (auto& r : res) {
    if (r.path == "rate/capabilities" && !opt.profile.resources[r.spec].value_given) {
      const std::string v = rate_capabilities_value();
      r.value.assign(v.begin(), v.end());
    }
  }
}

// Works in two passes. The first just finds out whether the path belongs to a gear, so that a
// return of false has changed nothing and on_set can treat the value as an ordinary one. `status`
// is written only when the result is true.
bool Device::Impl::set_gear(std::string_view path, std::span<const std::uint8_t> value, StatusCode& status) {
  bool geared = false;
  for (const auto& r : res) {
    const auto& gear = opt.profile.resources[r.spec].stream.gear;
    geared = geared || (!gear.empty() && path == fmt::format("rate/{}_native", gear));
  }
  if (!geared) return false;
  auto hz = codec::decode_postcard<std::uint16_t>(value);
  // Bytes that do not decode and a rate of zero get different statuses. Zero must not get through:
  // run_timers skips streams with rate 0, so the gear's streams would fall silent.
  if (!hz || *hz == 0) {
    status = hz ? StatusCode::InvalidArgument : StatusCode::DeserializeFailed;
    return true;
  }
  // A new gear runs every stream of it at the new native rate: a rate that
  // was requested before has to be asked for again.
  for (auto& r : res) {
    const auto& gear = opt.profile.resources[r.spec].stream.gear;
    if (gear.empty() || path != fmt::format("rate/{}_native", gear)) continue;
    r.native_hz = *hz;
    r.rate_hz = *hz;
    // Streams refer to their resource by index, which for an element of a vector is its distance
    // from data().
    const auto index = static_cast<std::size_t>(&r - res.data());
    for (auto& [id, s] : streams) {
      // The old due time was laid out on the old period. It is worked out anew, so a clocked
      // replay lands on the grid of its new rate and other streams send at once.
      if (s.res == index && !s.publish) s.next_due = sample_due(r, Clock::now());
    }
  }
  refresh_rate_capabilities();
  status = StatusCode::Success;
  return true;
}

// Leading slashes do not count: "//a/b" finds "a/b". The pointer returned points into res, so it
// holds only while res does not grow; build_model is what fills it.
ResourceRt* Device::Impl::find_resource(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (auto& r : res) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// Sums in signed arithmetic, since skew and offset may be negative, and stops at 0. A wall time of
// 1000000 with skew 200 and offset -300 reads 999900.
std::uint64_t Device::Impl::device_us() const {
  const std::int64_t v = static_cast<std::int64_t>(wall_us()) + skew_us + applied_offset_us;
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// ---- record -------------------------------------------------------------------------

void Device::Impl::push_record(RecordedFrame r) {
  // The index keeps counting when old frames fall out of the record, so a reader can tell how many
  // were lost at the front. At least one frame is kept, even with a record_limit of 0.
  r.index = next_index++;
  record.push_back(std::move(r));
  while (record.size() > std::max<std::size_t>(1, opt.record_limit)) record.pop_front();
}

// Counts a received frame either as good or as rejected, never both, and then adds it to the
// record. The header is passed separately because a refused frame may still have a readable one.
void Device::Impl::record_rx(LinkKind link, std::span<const std::uint8_t> bytes, std::optional<proto::WireHeader> h,
                             std::optional<Reject> reject) {
  RecordedFrame r;
  r.dir = Direction::Rx;
  r.link = link;
  r.at = Clock::now();
  r.bytes.assign(bytes.begin(), bytes.end());
  r.header = h;
  r.reject = reject;
  if (!reject) {
    ++st.rx_frames;
  } else {
    ++st.rx_rejected;
    // Truncated, TooLarge and TrailingBytes share the bad-length counter; the exact reason stays
    // in the record.
    switch (*reject) {
      case Reject::BadMagic: ++st.rx_bad_magic; break;
      case Reject::BadVersion: ++st.rx_bad_version; break;
      case Reject::BadCrc: ++st.rx_bad_crc; break;
      default: ++st.rx_bad_length; break;
    }
  }
  push_record(std::move(r));
}

// ---- receiving ------------------------------------------------------------------------

void Device::Impl::on_datagram(LinkKind link, std::span<const std::uint8_t> bytes, const sockaddr_in& from) {
  std::optional<proto::WireHeader> h;
  // Decoded apart from the frame so that the record can show the header of a datagram whose
  // payload or checksum is refused.
  if (auto d = proto::WireHeader::decode(bytes)) h = *d;
  auto f = proto::WireFrame::decode(bytes);
  std::optional<Reject> reject;
  if (!f) {
    reject = reject_of(f.error());
  } else if (bytes.size() != f->header.payload_len + proto::kFrameOverhead) {
    reject = Reject::TrailingBytes;
  }
  // Recorded before it is handled, so the request stands ahead of its answer in the record.
  record_rx(link, bytes, h, reject);
  if (reject) return;
  handle(Peer{link, from}, f.value());
}

void Device::Impl::on_serial(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  // A read may end in the middle of a frame, so bytes pile up here until parse_serial can cut
  // whole frames. serial_last is what run_timers measures the idle time from.
  serial_buf.insert(serial_buf.end(), bytes.begin(), bytes.end());
  serial_last = now;
  parse_serial(false);
}

// Cuts frames out of the serial byte stream. Bytes outside frames are counted
// as garbage; a header that does not decode or announces too much is skipped
// one byte at a time; a frame with a bad CRC is dropped whole; a partial frame
// that sees no more bytes for a while (`idle`) is refused as truncated.
void Device::Impl::parse_serial(bool idle) {
  // Each round either removes bytes from the buffer or returns, so the loop ends. Several frames
  // that came in one read are handled one after another.
  for (;;) {
    auto it = std::find(serial_buf.begin(), serial_buf.end(), proto::kMagic);
    const auto skip = static_cast<std::size_t>(it - serial_buf.begin());
    if (skip != 0) {
      st.rx_garbage_bytes += skip;
      serial_buf.erase(serial_buf.begin(), it);
    }
    if (serial_buf.empty()) return;
    std::span<const std::uint8_t> buf(serial_buf);
    if (buf.size() < proto::kHeaderLen) {
      // Without more bytes there is no telling what these were. Once the line is idle they are
      // recorded without a header and dropped, so they cannot be glued to the start of a later
      // frame.
      if (idle) {
        record_rx(LinkKind::Pty, buf, std::nullopt, Reject::Truncated);
        serial_buf.clear();
      }
      return;
    }
    auto h = proto::WireHeader::decode(buf);
    if (!h) {
      record_rx(LinkKind::Pty, buf.first(proto::kHeaderLen), std::nullopt, reject_of(h.error()));
      // Dropping just the magic byte lets the search go on inside the bytes after it: the value
      // may have occurred by chance, with a real frame starting a few bytes later.
      serial_buf.erase(serial_buf.begin());
      continue;
    }
    // Checked before the length is used. Otherwise a false header could make the parser wait for a
    // long payload and swallow the good frames that follow.
    if (h->payload_len > proto::kMaxPayloadLen) {
      record_rx(LinkKind::Pty, buf.first(proto::kHeaderLen), *h, Reject::TooLarge);
      serial_buf.erase(serial_buf.begin());
      continue;
    }
    const std::size_t need = h->payload_len + proto::kFrameOverhead;
    if (buf.size() < need) {
      if (idle) {
        record_rx(LinkKind::Pty, buf, *h, Reject::Truncated);
        serial_buf.clear();
      }
      return;
    }
    auto f = proto::WireFrame::decode(buf.first(need));
    if (!f) {
      record_rx(LinkKind::Pty, buf.first(need), *h, reject_of(f.error()));
      serial_buf.erase(serial_buf.begin(), serial_buf.begin() + static_cast<std::ptrdiff_t>(need));
      continue;
    }
    // `buf` looks into serial_buf, so the record is made before the erase and `buf` is not touched
    // after it.
    record_rx(LinkKind::Pty, buf.first(need), *h, std::nullopt);
    // The frame leaves the buffer before it is handled, so the next round starts at the byte that
    // follows it.
    serial_buf.erase(serial_buf.begin(), serial_buf.begin() + static_cast<std::ptrdiff_t>(need));
    handle(Peer{LinkKind::Pty, {}}, f.value());
  }
}

// ---- answering ------------------------------------------------------------------------

namespace {

// Answers one request. It repeats the request's seq and node id, by which a client can match the
// two, and sends through emit(), so the fault rules apply to answers too. It holds references and
// must not outlive the handling of the frame.
struct Reply {
  Device::Impl& d;
  const Peer& to;
  const proto::WireHeader& req;

  // Response frame: status prefix (GET: five bytes with the request id), then
  // the body bytes.
  void send(StatusCode status, std::span<const std::uint8_t> body = {}, std::uint16_t get_request_id = 0,
            std::optional<std::uint32_t> session_id = std::nullopt) const {
    // The request's own session id is returned unless one is given: HELLO passes the id it has
    // just made, which the client could not know, and DISCOVER passes 0.
    proto::WireFrame f(proto::WireHeader::make(static_cast<std::uint8_t>(req.msg_type + 1),
                                               session_id.value_or(req.session_id), req.seq, req.node_id));
    const auto s = static_cast<std::uint16_t>(status);
    // The status goes out low byte first: 0x0102 becomes the bytes 02 01.
    std::uint8_t prefix[proto::kGetPrefixLen] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                                                 kDeviceProtocolVersion, static_cast<std::uint8_t>(get_request_id),
                                                 static_cast<std::uint8_t>(get_request_id >> 8)};
    // An answer to GET has its request id in the prefix; for other requests that have one, the
    // handlers put it in the body. Handlers of GET must therefore pass get_request_id.
    const std::size_t n = req.msg_type == msg::kGet ? proto::kGetPrefixLen : proto::kStatusPrefixLen;
    (void)f.set_payload({prefix, n});
    if (!f.append(body)) {
      // Larger than a frame: say so instead.
      const auto o = static_cast<std::uint16_t>(StatusCode::BufferOverflow);
      // Setting the payload to the prefix alone replaces what was there, so the client gets the
      // overflow status with an empty body and still sees the request id of a GET.
      prefix[0] = static_cast<std::uint8_t>(o);
      prefix[1] = static_cast<std::uint8_t>(o >> 8);
      (void)f.set_payload({prefix, n});
    }
    d.emit(to, f);
  }
  // For a GET this sends request id 0, which suits refusals made before the id has been read from
  // the body.
  void status(StatusCode s) const { send(s); }
};

// When this returns nothing, the refusal has already been sent, so the caller must just return; a
// second answer would carry the same seq. The version is looked at only after the body has
// decoded.
template <class T>
std::optional<T> request_body(const Reply& r, std::span<const std::uint8_t> payload) {
  auto b = proto::decode_body<T>(payload);
  if (!b) {
    r.status(StatusCode::DeserializeFailed);
    return std::nullopt;
  }
  if (b->version != proto::kBodyVersion) {
    r.status(StatusCode::UnsupportedVersion);
    return std::nullopt;
  }
  return std::move(b).value();
}

}  // namespace

// One handler per message family, found by the request's type. A request
// that needs the session is answered with the session's status instead when
// it names none or another one; responses and unknown types are only recorded.
struct Device::Impl::Request {
  // References to the arguments and locals of handle(), good until the handler returns. `now` is
  // taken once per frame, so the times noted for one request agree.
  const Peer& from;
  const proto::WireHeader& h;
  std::span<const std::uint8_t> payload;
  const Reply& reply;
  Clock::time_point now;
};

namespace {

// One table entry. With needs_session set, the handler can count on `session` being present and
// matching the frame.
struct Route {
  std::uint8_t type;
  void (Device::Impl::*handler)(const Device::Impl::Request&);
  bool needs_session;
};

// DISCOVER and HELLO come before a session exists. Stream data needs one but is marked false on
// purpose: handle() would answer a wrong session with a status, while stream data is never
// answered, so on_stream_data checks for itself.
constexpr Route kRoutes[] = {
    {msg::kDiscover, &Device::Impl::on_discover, false},
    {msg::kHello, &Device::Impl::on_hello, false},
    {msg::kStreamData, &Device::Impl::on_stream_data, false},
    {msg::kStreamFragment, &Device::Impl::on_stream_data, false},
    {msg::kHeartbeat, &Device::Impl::on_heartbeat, true},
    {msg::kDisconnect, &Device::Impl::on_disconnect, true},
    {msg::kNodeTypePage, &Device::Impl::on_page, true},
    {msg::kNodeListPage, &Device::Impl::on_page, true},
    {msg::kTimeSync, &Device::Impl::on_time_sync, true},
    {msg::kTimeApply, &Device::Impl::on_time_apply, true},
    {msg::kGet, &Device::Impl::on_get, true},
    {msg::kSet, &Device::Impl::on_set, true},
    {msg::kPub, &Device::Impl::on_stream_open, true},
    {msg::kSub, &Device::Impl::on_stream_open, true},
    {msg::kCancel, &Device::Impl::on_cancel, true},
};

}  // namespace

void Device::Impl::handle(const Peer& from, const proto::WireFrame& f) {
  const proto::WireHeader& h = f.header;
  const Reply reply{*this, from, h};
  const Request q{from, h, f.payload(), reply, Clock::now()};
  const auto route =
      std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) { return r.type == h.msg_type; });
  // Types without a route, responses among them, get no answer. They are already in the record by
  // now.
  if (route == std::end(kRoutes)) return;
  if (route->needs_session) {
    if (!session || h.session_id != session->id) {
      // The expired id is tested first, since after an expiry there is no session either and the
      // client would otherwise be told SessionNotFound. on_hello clears it, so this answer lasts
      // until the next session opens.
      if (expired_id && h.session_id == *expired_id) reply.status(StatusCode::SessionExpired);
      else if (!session) reply.status(StatusCode::SessionNotFound);
      else reply.status(StatusCode::InvalidSession);
      return;
    }
    // Each request of the session counts as a sign of life, not just HEARTBEAT, and does so before
    // the handler has looked at the body.
    session->last_rx = q.now;
  }
  (this->*route->handler)(q);
}

// DISCOVER: the device's identity, answered to the reply port when one is given.
void Device::Impl::on_discover(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  auto body = proto::decode_body<proto::DiscoverReqBody>(payload);
  proto::DiscoverRespBody r{};
  r.model = opt.profile.device_type;
  r.fw_version = {opt.profile.firmware.major, opt.profile.firmware.minor, opt.profile.firmware.patch};
  std::copy(opt.profile.serial_number.begin(), opt.profile.serial_number.end(), r.serial_number.begin());
  Peer to = from;
  // On the serial link there is no address to announce, so ip and port keep their initial values.
  if (from.link != LinkKind::Pty && udp_fd >= 0) {
    r.port = ntohs(udp_addr.sin_port);
    in_addr ip = udp_addr.sin_addr;
    if (ip.s_addr == INADDR_ANY) {
      // The address the requester reaches us on.
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      socklen_t len = sizeof(local);
      // Connecting a UDP socket sends nothing; it makes the system choose the local address for
      // that destination, which getsockname then reads. If a step fails, ip stays INADDR_ANY.
      if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&from.addr), sizeof(from.addr)) == 0 &&
          ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        ip = local.sin_addr;
      }
      if (s >= 0) ::close(s);
    }
    std::memcpy(r.ip.data(), &ip.s_addr, 4);
  }
  // Just the port is replaced; the answer still goes to the address the request came from. A
  // reply_port of 0 keeps the sender's port.
  if (body && body->reply_port != 0 && from.link != LinkKind::Pty) to.addr.sin_port = htons(body->reply_port);
  const auto bytes = body_bytes(r);
  // A new Reply is needed because the handler's own one is bound to the sender's address and port.
  Reply{*this, to, h}.send(body ? StatusCode::Success : StatusCode::DeserializeFailed,
                           body ? std::span<const std::uint8_t>(bytes) : std::span<const std::uint8_t>{}, 0, 0u);
}

// HELLO: opens the session.
void Device::Impl::on_hello(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  auto body = request_body<proto::HelloReqBody>(reply, payload);
  if (!body) return;
  // One session at a time: a second HELLO is refused, even from the same peer, until DISCONNECT or
  // expiry has ended the first.
  if (session) {
    reply.status(StatusCode::SessionAlreadyExists);
    return;
  }
  Session s;
  // Counting up gives a new session a different id from the one before, so late frames of the old
  // session do not match it.
  s.id = next_session_id++;
  s.peer = from;
  // Both values are the client's choice and are echoed below. Their product is the silence that
  // run_timers allows; if either is 0, the session does not expire.
  s.heartbeat_interval_ms = body->heartbeat_interval_ms;
  s.session_timeout_count = body->session_timeout_count;
  s.last_rx = now;
  session = s;
  expired_id.reset();
  // A new session starts without the offset of the last one, so the client has to synchronise
  // again. skew_us is left alone.
  applied_offset_us = 0;
  proto::HelloRespBody r{};
  r.session_id = s.id;
  r.heartbeat_interval_ms = s.heartbeat_interval_ms;
  r.session_timeout_count = s.session_timeout_count;
  r.extra = 0;
  reply.send(StatusCode::Success, body_bytes(r), 0, s.id);
}

// Stream data from the client (publishing), whole or in fragments; never answered.
void Device::Impl::on_stream_data(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  if (!session || h.session_id != session->id) return;
  session->last_rx = now;
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> data;
  std::optional<proto::FragmentedStreamDataHeader> frag;
  if (h.msg_type == msg::kStreamData) {
    // A whole message starts with the stream id in bytes 0 and 1 and the timestamp in bytes 2 to
    // 9; the data follows. The size check covers the fixed reads below.
    if (payload.size() < proto::StreamDataHeader::kLeSize) return;
    stream_id = le16(payload, 0);
    // Runs from the highest byte down, so each shift makes room for the next lower one: 10 27
    // (hex) followed by six zero bytes gives 0x2710, which is 10000.
    for (int i = 7; i >= 0; --i) timestamp = (timestamp << 8) | payload[2 + static_cast<std::size_t>(i)];
    data = payload.subspan(proto::StreamDataHeader::kLeSize);
  } else {
    auto fh = proto::decode_body<proto::FragmentedStreamDataHeader>(payload);
    if (!fh) return;
    frag = *fh;
    stream_id = fh->stream_id;
    timestamp = fh->timestamp;
    // The fragment header is postcard encoded and varies in length, so its size is worked out from
    // the decoded values to find where the data starts. The min keeps subspan within the payload.
    data = payload.subspan(std::min(payload.size(), codec::postcard_size(*fh)));
  }
  auto it = streams.find(stream_id);
  // Data for a stream the device itself sends, or for one already cancelled, is dropped without a
  // word.
  if (it == streams.end() || !it->second.publish) return;
  StreamRt& s = it->second;
  PublishedMessage m;
  m.at = now;
  m.stream_id = stream_id;
  m.path = res[s.res].path;
  m.timestamp = timestamp;
  if (!frag) {
    m.data.assign(data.begin(), data.end());
    pubs.push_back(std::move(m));
    return;
  }
  // Bounds the memory a group can claim and keeps the slot index in range. A count of 0 is refused
  // too, since no index is below it.
  if (frag->total_fragments > kMaxFragments || frag->fragment_index >= frag->total_fragments) return;
  // The fragments of one message share its timestamp, which is their key. The first to arrive,
  // whichever index it has, fixes the number of slots and the total length.
  auto [g, fresh] = s.groups.try_emplace(timestamp);
  if (fresh) {
    g->second.slots.resize(frag->total_fragments);
    g->second.total_len = frag->total_len;
  }
  FragmentGroup& grp = g->second;
  // A fragment that disagrees with the first one is ignored, and the group goes on waiting for
  // matching ones.
  if (grp.slots.size() != frag->total_fragments || grp.total_len != frag->total_len) return;
  auto& slot = grp.slots[frag->fragment_index];
  // A repeated fragment is dropped and the first copy stays. `received` thus counts filled slots,
  // and a duplicate cannot complete a message that still has a gap.
  if (slot) return;
  slot.emplace(data.begin(), data.end());
  if (++grp.received < grp.slots.size()) return;
  // Joined by index, not by arrival: fragments coming as 2, 0, 1 still give 0, 1, 2. Every slot is
  // filled at this point, so each can be dereferenced.
  for (auto& part : grp.slots) m.data.insert(m.data.end(), part->begin(), part->end());
  if (m.data.size() > grp.total_len) m.data.resize(grp.total_len);
  m.fragments = static_cast<std::uint16_t>(grp.slots.size());
  // This frees what `grp` refers to, so the number of fragments is taken before it.
  s.groups.erase(g);
  pubs.push_back(std::move(m));
}

// HEARTBEAT.
void Device::Impl::on_heartbeat(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  // A bad body has been answered inside request_body. The session's last_rx needs no update here,
  // as handle() has set it.
  if (request_body<proto::HeartbeatReqBody>(reply, payload)) reply.status(StatusCode::Success);
}

// DISCONNECT: answered, then the session ends.
void Device::Impl::on_disconnect(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  if (!request_body<proto::DisconnectReqBody>(reply, payload)) return;
  reply.status(StatusCode::Success);
  // Passing false leaves expired_id unset, so later requests under this id get SessionNotFound and
  // not SessionExpired.
  end_session(false);
}

// TIME_SYNC: the request's t1 with the device's receive and send times.
void Device::Impl::on_time_sync(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  // Taken before the body is decoded, and t3 as late as possible, so that the device's own working
  // time falls between the two and a client can subtract it.
  const std::uint64_t t2 = device_us();
  auto body = request_body<proto::TimeSyncReqBody>(reply, payload);
  if (!body) return;
  proto::TimeSyncRespBody r{};
  r.t1_us = body->t1_us;
  r.t2_us = t2;
  r.t3_us = device_us();
  reply.send(StatusCode::Success, body_bytes(r));
}

// TIME_APPLY: the offset the device's clock reads with from now on.
void Device::Impl::on_time_apply(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  auto body = request_body<proto::TimeApplyReqBody>(reply, payload);
  if (!body) return;
  // Replaces the offset and does not add to it: applying 100 and then 50 leaves 50. The client has
  // to send the whole offset each time.
  applied_offset_us = body->offset_us;
  reply.status(StatusCode::Success);
}

// NODE_TYPE_PAGE, NODE_LIST_PAGE: one page of the capability.
void Device::Impl::on_page(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  auto body = request_body<proto::PageReqBody>(reply, payload);
  if (!body) return;
  const bool types = h.msg_type == msg::kNodeTypePage;
  const std::size_t total = types ? type_pages.size() : node_pages.size();
  std::size_t index = body->page_index;
  std::uint8_t total_count = static_cast<std::uint8_t>(total);
  std::uint8_t current = body->page_index;
  if (endless_pages) {
    // The client stops when index + 1 reaches the count: never here.
    total_count = 255;
    // The index sent stays within 0 to 253, so index + 1 is at most 254. With 3 real pages, a
    // request for page 7 gets the content of page 1 labelled 7, and a request for 254 is labelled
    // 0.
    current = static_cast<std::uint8_t>(body->page_index % 254);
    index %= total;
  } else if (index >= total) {
    reply.status(StatusCode::InvalidArgument);
    return;
  }
  if (types) {
    proto::NodeTypeRespBody r;
    r.request_id = body->request_id;
    r.total_count = total_count;
    r.current_index = current;
    r.node_types = type_pages[index];
    reply.send(StatusCode::Success, body_bytes(r));
  } else {
    proto::NodeListRespBody r;
    r.request_id = body->request_id;
    r.total_count = total_count;
    r.current_index = current;
    for (const auto& n : node_pages[index]) r.nodes.push_back(n);
    reply.send(StatusCode::Success, body_bytes(r));
  }
}

// GET of one resource.
void Device::Impl::on_get(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  auto body = request_body<proto::GetReqBody>(reply, payload);
  if (!body) return;
  auto it = by_key.find((std::uint32_t{h.node_id} << 16) | body->resource_id);
  if (it == by_key.end()) {
    // Refusals from here on use send() with the request id, as status() would put 0 in its place.
    reply.send(StatusCode::ResourceNotFound, {}, body->request_id);
    return;
  }
  const ResourceRt& r = res[it->second];
  if ((opt.profile.resources[r.spec].access & kivo_core::access::kGet) == 0) {
    reply.send(StatusCode::AccessDenied, {}, body->request_id);
    return;
  }
  if (auto refused = fingertip_refusal(r)) {
    reply.send(*refused, {}, body->request_id);
    return;
  }
  // The value comes from the first source that has one: the flash-log ring, then the fingertip
  // boards, then the stored bytes.
  if (auto flash_value = flash_get(r.path)) {
    reply.send(StatusCode::Success, *flash_value, body->request_id);
    return;
  }
  if (auto fingertip_value = fingertip_get(r)) {
    reply.send(StatusCode::Success, *fingertip_value, body->request_id);
    return;
  }
  reply.send(StatusCode::Success, r.value, body->request_id);
}

// SET of one resource: stored, run, or the rate request of a stream.
void Device::Impl::on_set(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  // The prefix is read by hand: version in byte 0, request id in bytes 1 and 2, resource id in
  // bytes 3 and 4, then the value. The length check must come before these reads.
  if (payload.size() < proto::kSetPrefixLen) {
    reply.status(StatusCode::DeserializeFailed);
    return;
  }
  if (payload[0] != proto::kBodyVersion) {
    reply.status(StatusCode::UnsupportedVersion);
    return;
  }
  const std::uint16_t request_id = le16(payload, 1);
  const std::uint16_t resource_id = le16(payload, 3);
  const auto value = payload.subspan(proto::kSetPrefixLen);
  auto it = by_key.find((std::uint32_t{h.node_id} << 16) | resource_id);
  if (it == by_key.end()) {
    reply.status(StatusCode::ResourceNotFound);
    return;
  }
  ResourceRt& r = res[it->second];
  const std::uint8_t acc = opt.profile.resources[r.spec].access;
  proto::SetRespBody rb{};
  rb.request_id = request_id;
  // The body of a successful answer, holding the request id. The rate branch appends the resulting
  // rate to it.
  auto out = body_bytes(rb);
  // One of the two rights is enough here; further down each decides on its own whether the value
  // is run, stored or both.
  if ((acc & (kivo_core::access::kSet | kivo_core::access::kExecute)) == 0) {
    reply.status(StatusCode::AccessDenied);
    return;
  }
  if (auto refused = fingertip_refusal(r)) {
    reply.status(*refused);
    return;
  }
  // A device stores or runs only what reads whole as the resource's
  // schema (an action takes its argument, usually the boolean true).
  const ResourceSpec& rspec = opt.profile.resources[r.spec];
  // Only a value that fails to decode is refused. When check_bytes fails for another reason, the
  // value goes on to the steps below.
  if (auto fits = codec::check_bytes(rspec.schema_id, rspec.format, value, codec::SchemaTypes::All);
      !fits && fits.error().kind == codec::SchemaCodecError::Kind::Decode) {
    reply.status(StatusCode::DeserializeFailed);
    return;
  }
  if (r.path == "rate/request" && (acc & kivo_core::access::kSet) != 0) {
    auto req = codec::decode_postcard<kivo_core::schemas::RateRequest>(value);
    if (!req) {
      reply.status(StatusCode::DeserializeFailed);
      return;
    }
    ResourceRt* target = find_resource(req->path);
    const ResourceSpec* spec = target ? &opt.profile.resources[target->spec] : nullptr;
    if (spec == nullptr || (spec->access & kivo_core::access::kSubscribe) == 0) {
      reply.status(StatusCode::StreamNotFound);
      return;
    }
    // These are the conditions under which the rate capabilities list a resource, so a rate can be
    // requested for just the streams announced there.
    if (!spec->stream.rate_control || spec->stream.rate_hz == 0) {
      reply.status(StatusCode::ResourceNotFound);
      return;
    }
    // Only a running stream has a rate to change.
    const auto target_index = static_cast<std::size_t>(target - res.data());
    // A publishing stream does not count: its pace is the client's, and run_timers does not drive
    // it.
    const bool active = std::any_of(streams.begin(), streams.end(),
                                    [&](const auto& s) { return !s.second.publish && s.second.res == target_index; });
    if (!active) {
      reply.status(StatusCode::StreamNotFound);
      return;
    }
    const std::uint16_t native = target->native_hz;
    // With a native rate of 500, a request for 100 gives 100, while 0 and 800 both give 500.
    // run_timers reads rate_hz on each pass, so the running stream takes up the new period without
    // being reopened.
    target->rate_hz = (req->hz == 0 || req->hz >= native) ? native : req->hz;
    codec::encode_postcard_append(target->rate_hz, out);
    // Stores the request as it was sent; the rate actually chosen goes back in the answer.
    r.value.assign(value.begin(), value.end());
    reply.send(StatusCode::Success, out);
    return;
  }
  if (flash_set(r.path, value)) {
    reply.send(StatusCode::Success, out);
    return;
  }
  if (StatusCode geared = StatusCode::Success; set_gear(r.path, value, geared)) {
    // A refused gear rate leaves the stored value as it was.
    if (geared != StatusCode::Success) {
      reply.status(geared);
      return;
    }
    r.value.assign(value.begin(), value.end());
    reply.send(StatusCode::Success, out);
    return;
  }
  // Comes in addition to running and storing below, not in place of them as the flash and gear
  // branches do.
  fingertip_set(r, value);
  if ((acc & kivo_core::access::kExecute) != 0) {
    // A resource with both rights is noted as run here and stored by the next step as well.
    execs.push_back({now, r.path, r.node_id, std::vector<std::uint8_t>(value.begin(), value.end())});
  }
  if ((acc & kivo_core::access::kSet) != 0) r.value.assign(value.begin(), value.end());
  reply.send(StatusCode::Success, out);
}

// SUB, PUB: opens a stream of a resource.
void Device::Impl::on_stream_open(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  // SUB and PUB share one body and one answer; they differ in the right they need and in who sends
  // the data.
  const bool sub = h.msg_type == msg::kSub;
  auto body = request_body<proto::SubReqBody>(reply, payload);
  if (!body) return;
  auto it = by_key.find((std::uint32_t{h.node_id} << 16) | body->resource_id);
  if (it == by_key.end()) {
    reply.status(StatusCode::ResourceNotFound);
    return;
  }
  const std::uint8_t acc = opt.profile.resources[res[it->second].spec].access;
  if ((acc & (sub ? kivo_core::access::kSubscribe : kivo_core::access::kPublish)) == 0) {
    reply.status(StatusCode::AccessDenied);
    return;
  }
  // Subscriptions and publications count towards the same limit.
  if (streams.size() >= opt.max_streams) {
    reply.status(StatusCode::TooManyStreams);
    return;
  }
  while (next_stream_id == 0 || streams.count(next_stream_id) != 0) ++next_stream_id;
  StreamRt s;
  // The 16-bit counter wraps to 0 after 65535. The loop above passes over 0 and ids still in use,
  // so a long-lived stream keeps its id to itself.
  s.id = next_stream_id++;
  s.res = it->second;
  s.publish = !sub;
  // Messages go to the peer that sent this request.
  s.peer = from;
  s.next_due = sample_due(res[s.res], now);  // the first message follows the answer at once
  proto::SubRespBody r{};
  r.request_id = body->request_id;
  r.stream_id = s.id;
  r.param = body->param;
  streams.emplace(s.id, std::move(s));
  reply.send(StatusCode::Success, body_bytes(r));
}

// CANCEL: closes a stream.
void Device::Impl::on_cancel(const Request& q) {
  [[maybe_unused]] const auto& [from, h, payload, reply, now] = q;
  auto body = request_body<proto::CancelReqBody>(reply, payload);
  if (!body) return;
  // Serves both directions. Fragments of a published message that is not yet complete vanish with
  // the stream.
  if (streams.erase(body->stream_id) == 0) {
    reply.status(StatusCode::StreamNotFound);
    return;
  }
  reply.status(StatusCode::Success);
}

// Remembers the id just for an expiry, which lets handle() tell the client why its session is
// gone. Streams end with the session, while rates changed by requests live in `res` and stay.
void Device::Impl::end_session(bool expired) {
  if (!session) return;
  if (expired) expired_id = session->id;
  session.reset();
  streams.clear();
}

// ---- streams -----------------------------------------------------------------------------

void Device::Impl::generate(StreamRt& s, std::optional<Clock::time_point> due) {
  const ResourceRt& r = res[s.res];
  const ResourceSpec& spec = opt.profile.resources[r.spec];
  const std::uint32_t counter = s.counter++;
  const auto now = Clock::now();
  // The moment the message stands for. When periods are caught up it lies in the past; it is never
  // later than now.
  const auto at = std::min(due.value_or(now), now);
  const bool clocked = spec.stream.pattern == Pattern::Replay && r.replay_hz != 0;
  std::uint64_t ts = device_us();
  if (clocked) {
    // The first message ties a moment of the monotonic clock to the wall time. Later stamps add
    // the distance from it, so neither late wake-ups nor steps of the system clock disturb their
    // spacing.
    if (!s.wall_anchor) s.wall_anchor.emplace(at, static_cast<std::int64_t>(wall_us()));
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - s.wall_anchor->first).count();
    // Adding 500 rounds nanoseconds to the nearest microsecond: 10000700 ns becomes 10001 us. Skew
    // and offset are added per message, so a TIME_APPLY shows from the next one on.
    const std::int64_t v = s.wall_anchor->second + (since + 500) / 1000 + skew_us + applied_offset_us;
    ts = v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  std::vector<std::uint8_t> data;
  switch (spec.stream.pattern) {
    case Pattern::Record:
      data = record_message(spec.schema_id, spec.format, counter, ts, spec.stream.payload_size);
      break;
    case Pattern::DeviceLog: data = device_log_message(counter, ts / 1000); break;
    case Pattern::Counter: data = counter_message(counter, spec.stream.payload_size); break;
    case Pattern::Replay:
      // Only a loaded profile has its payloads; a parsed one sends counters.
      // A file switched in later plays from its first payload.
      if (const auto& replay = r.replay ? r.replay : spec.stream.replay; replay && !replay->empty()) {
        const auto& payloads = *replay;
        // Counted from the last switch of file, so a new file starts at its payload 0 although the
        // message counter runs on.
        std::size_t index = counter - s.replay_base;
        if (clocked) {
          // The file's sample nearest the moment this message stands for.
          const auto since = std::max<std::int64_t>(
              0, std::chrono::duration_cast<std::chrono::nanoseconds>(at - r.replay_epoch).count());
          // Adding half of the divisor rounds to the nearest sample. For a file sampled at 50 Hz,
          // 65 ms after the epoch is 3.25 periods and picks sample 3; 75 ms is 3.75 and picks
          // sample 4.
          index = static_cast<std::size_t>((since * r.replay_hz + 500'000'000) / 1'000'000'000);
        }
        // The modulo makes the file loop: with 100 payloads, index 103 plays payload 3. Counter
        // and timestamp are handed over so that a repeated payload goes out as a new message.
        data = restamp_message(payloads[index % payloads.size()], counter, ts);
      } else {
        data = counter_message(counter, spec.stream.payload_size);
      }
      break;
  }
  send_stream_message(s, ts, data);
  ++s.sent;
}

void Device::Impl::send_stream_message(StreamRt& s, std::uint64_t timestamp, const std::vector<std::uint8_t>& data) {
  const std::uint32_t sid = session ? session->id : 0;
  const std::uint16_t node = res[s.res].node_id;
  proto::StreamDataHeader sh{};
  sh.stream_id = s.id;
  sh.timestamp = timestamp;
  const auto head = body_bytes(sh);
  // Header and data must fit one payload together. If they do not, the message is cut into
  // fragments, which on_stream_data would put together again in the other direction.
  if (head.size() + data.size() <= proto::kMaxPayloadLen) {
    // Stream frames number themselves from tx_seq, whereas answers repeat the seq of their
    // request.
    proto::WireFrame f(proto::WireHeader::make(msg::kStreamData, sid, tx_seq++, node));
    (void)f.set_payload(head);
    (void)f.append(data);
    emit(s.peer, f);
    return;
  }
  const std::size_t count = std::min(proto::fragment_count(data.size(), kFragmentSize), kMaxFragments);
  // The fragments are collected before the first is sent, since a fault may reverse, repeat or
  // remove them.
  std::vector<std::pair<proto::WireFrame, std::string>> frames;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = i * kFragmentSize;
    // The last fragment takes what is left: for i = 4 of a 5000-byte message it covers 4096 to
    // 5000, which is 904 bytes.
    const std::size_t end = std::min(data.size(), off + kFragmentSize);
    proto::FragmentedStreamDataHeader fh{};
    fh.stream_id = s.id;
    fh.timestamp = timestamp;
    fh.total_len = static_cast<std::uint32_t>(data.size());
    fh.offset = static_cast<std::uint32_t>(off);
    fh.fragment_index = static_cast<std::uint16_t>(i);
    fh.total_fragments = static_cast<std::uint16_t>(count);
    proto::WireFrame f(proto::WireHeader::make(msg::kStreamFragment, sid, tx_seq++, node));
    (void)f.set_payload(body_bytes(fh));
    (void)f.append(std::span<const std::uint8_t>(data).subspan(off, end - off));
    frames.emplace_back(std::move(f), std::string());
  }
  // Just the fault at the head of the queue acts on a message. Messages that fit one frame return
  // earlier and use none up.
  if (!fragment_faults.empty()) {
    auto& [fault, left] = fragment_faults.front();
    const std::string note = fmt::format("fragments {}", to_string(fault));
    switch (fault) {
      case FragmentFault::Reorder:
        std::reverse(frames.begin(), frames.end());
        for (auto& fr : frames) fr.second = note;
        break;
      case FragmentFault::Duplicate:
        if (!frames.empty()) {
          auto copy = frames.front();
          copy.second = note;
          // The copy follows its original directly and has the same seq and index.
          frames.insert(frames.begin() + 1, std::move(copy));
        }
        break;
      case FragmentFault::Drop:
        // The last fragment goes. It never reaches emit() and so has no record of its own, which
        // is why the note is put on the last fragment that remains.
        if (!frames.empty()) frames.pop_back();
        break;
    }
    if (fault == FragmentFault::Drop && !frames.empty()) frames.back().second = note;
    // `left` counts fragmented messages, not frames. The pop comes last because `fault` and `left`
    // refer into the element it removes.
    if (--left == 0) fragment_faults.pop_front();
  }
  for (auto& [f, note] : frames) emit(s.peer, f, note);
}

// ---- sending ------------------------------------------------------------------------------

void Device::Impl::emit(const Peer& to, proto::WireFrame& f, const std::string& note) {
  // Rules change the frame before it is encoded, so the result is still well formed apart from the
  // change. Damage to the checksum, garbage, splitting and copies are applied to the encoded bytes
  // afterwards.
  const auto now = Clock::now();
  std::vector<std::string> notes;
  if (!note.empty()) notes.push_back(note);
  bool drop = false;
  bool duplicate = false;
  bool bad_crc = false;
  std::uint32_t garbage = 0;
  std::uint32_t pieces = 1;
  auto due = now;

  // Rules add up: every one that matches acts on the frame in list order and uses up one of its
  // count. Later rules see the header and payload as earlier ones left them.
  for (auto& r : rules) {
    if (r.count == 0 || (r.msg_type != kAnyType && r.msg_type != f.header.msg_type)) continue;
    --r.count;
    notes.push_back(fault_text(r));
    switch (r.kind) {
      case FaultKind::Drop: drop = true; break;
      // Delays are summed: rules of 50 and 30 ms hold the frame back for 80 ms.
      case FaultKind::Delay: due += std::chrono::milliseconds(r.param); break;
      case FaultKind::Duplicate: duplicate = true; break;
      case FaultKind::Status:
        // In other frames the first two payload bytes are not a status. A stream message, for one,
        // has its stream id there.
        if (is_response_type(f.header.msg_type) && f.payload_size() >= 2) {
          std::vector<std::uint8_t> p(f.payload().begin(), f.payload().end());
          p[0] = static_cast<std::uint8_t>(r.param);
          p[1] = static_cast<std::uint8_t>(r.param >> 8);
          (void)f.set_payload(p);
        }
        break;
      case FaultKind::Truncate: {
        // Copied out first, because set_payload writes to the frame these bytes are read from. A
        // parameter beyond the payload's size keeps all of it.
        const std::vector<std::uint8_t> p(f.payload().begin(),
                                          f.payload().begin() + std::min<std::size_t>(r.param, f.payload_size()));
        (void)f.set_payload(p);
        break;
      }
      case FaultKind::Oversize: {
        std::vector<std::uint8_t> p(f.payload().begin(), f.payload().end());
        // Pads with zero bytes to one byte over the limit; a payload that is longer still keeps
        // its size.
        p.resize(std::max(p.size(), proto::kMaxPayloadLen + 1));
        (void)f.set_payload(p);
        break;
      }
      case FaultKind::BadCrc: bad_crc = true; break;
      case FaultKind::Garbage: garbage = r.param; break;
      // At least two pieces, as a parameter of 0 or 1 would split nothing.
      case FaultKind::Split: pieces = std::max<std::uint32_t>(2, r.param); break;
      case FaultKind::Session: f.header.session_id = r.param; break;
    }
  }
  // Used-up rules are removed after the loop, since erasing inside it would invalidate the
  // iteration.
  std::erase_if(rules, [](const FaultRule& r) { return r.count == 0; });

  std::vector<std::uint8_t> bytes(f.payload_size() + proto::kFrameOverhead);
  (void)f.encode(bytes);
  if (bad_crc) {
    // The frame ends in its checksum. Flipping each bit of both bytes cannot leave the right value
    // by chance.
    bytes[bytes.size() - 2] ^= 0xFF;
    bytes[bytes.size() - 1] ^= 0xFF;
  }

  RecordedFrame rec;
  rec.dir = Direction::Tx;
  rec.link = to.link;
  rec.bytes = bytes;
  rec.header = f.header;
  for (std::size_t i = 0; i < notes.size(); ++i) rec.fault += (i ? ", " : "") + notes[i];

  // Dropping wins over the other faults. The frame is still recorded, marked as not sent, so that
  // a test can see what was withheld.
  if (drop) {
    rec.at = now;
    rec.sent = false;
    ++st.tx_suppressed;
    push_record(std::move(rec));
    return;
  }

  // The queue must be empty as well, or this frame would overtake one that is already waiting for
  // its turn.
  if (outq.empty() && due <= now && garbage == 0 && pieces == 1 && !duplicate) {
    // Nothing queued ahead of it and nothing holding it back: on the wire at once.
    Outgoing o;
    o.to = to;
    o.bytes = std::move(bytes);
    o.record = std::move(rec);
    put_on_wire(std::move(o), now);
    return;
  }

  std::vector<std::uint8_t> wire;
  // Garbage goes in front of the frame and cycles from A0 to AF: 18 bytes end in AF, A0, A1. The
  // record keeps the bytes of the frame alone.
  for (std::uint32_t i = 0; i < garbage; ++i) wire.push_back(static_cast<std::uint8_t>(0xA0 + (i % 16)));
  wire.insert(wire.end(), bytes.begin(), bytes.end());

  const int copies = duplicate ? 2 : 1;
  for (int c = 0; c < copies; ++c) {
    // No more pieces than bytes, and a step rounded up: 100 bytes in 3 pieces give a step of 34
    // and pieces of 34, 34 and 32, sent 2 ms apart.
    const std::size_t n = std::min<std::size_t>(pieces, wire.size());
    const std::size_t step = (wire.size() + n - 1) / n;
    auto at = due;
    for (std::size_t off = 0, k = 0; off < wire.size(); off += step, ++k) {
      Outgoing o;
      o.to = to;
      o.bytes.assign(wire.begin() + static_cast<std::ptrdiff_t>(off),
                     wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), off + step)));
      // The record travels with the first piece, so a split frame is recorded once and with its
      // full bytes. A duplicate gets a record of its own, marked as a copy.
      if (k == 0) {
        o.record = rec;
        if (c == 1) o.record->fault += o.record->fault.empty() ? "copy" : ", copy";
      }
      // The queue is sorted by send time, and entries of equal time keep the order they were added
      // in. A delayed frame can thus be passed by later ones that are due sooner.
      outq.emplace(at, std::move(o));
      at += kSplitGap;
    }
  }
}

// ---- timers -----------------------------------------------------------------------------------

void Device::Impl::run_timers(Clock::time_point now) {
  // Comes first, so that what this same pass generates is no longer held back by a silence that
  // has run out.
  if (silent_until && now >= *silent_until) {
    silent = false;
    silent_until.reset();
  }
  if (session && opt.session_expiry && session->heartbeat_interval_ms != 0 && session->session_timeout_count != 0) {
    // An interval of 1000 ms and a count of 3 allow 3000 ms without a request; the session ends
    // once that is exceeded. This is done before the stream loop, so no message is generated for a
    // dead session.
    const auto limit =
        std::chrono::milliseconds(std::uint64_t{session->heartbeat_interval_ms} * session->session_timeout_count);
    if (now - session->last_rx > limit) end_session(true);
  }
  // The idle parse is what gets rid of a frame that was begun and never finished.
  if (!serial_buf.empty() && now - serial_last >= kSerialIdle) parse_serial(true);
  // The stream frames of this pass go out together.
  batching = true;
  for (auto& [id, s] : streams) {
    const std::uint16_t rate = res[s.res].rate_hz;
    // Also keeps a rate of 0 away from the division below.
    if (s.publish || rate == 0 || now < s.next_due) continue;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    // Periods missed since the last pass are sent now, so the stream keeps
    // its rate however coarse the wake-ups; a few per pass, so received
    // frames are still read in between. A stream further behind than
    // kMaxCatchUp (the thread was stopped, say) gives those periods up.
    if (now - s.next_due > kMaxCatchUp) s.next_due = now - kMaxCatchUp;
    for (std::size_t k = 0; k < kCatchUpSlice && s.next_due <= now; ++k) {
      // Passes the scheduled moment and not the present one, so a clocked replay caught up late
      // still picks the sample and stamp that belong to that period.
      generate(s, s.next_due);
      // Steps from the due time and not from now, so lateness does not add up. A 1000 Hz stream
      // 100 ms behind owes 101 messages: 64 go in this pass and 37 in the next.
      s.next_due += period;
    }
  }
  send_batch(now);
  flush(now);
}

Clock::time_point Device::Impl::next_deadline(Clock::time_point now) const {
  // The wait is capped at 100 ms. Session expiry has no deadline of its own below and depends on
  // this cap to be noticed soon.
  auto next = now + std::chrono::milliseconds(100);
  if (!outq.empty()) next = std::min(next, outq.begin()->first);
  if (silent_until) next = std::min(next, *silent_until);
  if (!serial_buf.empty()) next = std::min(next, serial_last + kSerialIdle);
  for (const auto& [id, s] : streams) {
    if (!s.publish && res[s.res].rate_hz != 0) next = std::min(next, s.next_due);
  }
  // A time already past, as when a stream still owes periods after its slice, becomes now, so the
  // loop does not wait.
  return std::max(next, now);
}

}  // namespace kivo_devsim
