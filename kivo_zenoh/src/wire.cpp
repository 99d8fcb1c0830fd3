/*
 * Turns messages and scouting datagrams into bytes and back, and cuts a received stream into frame
 * bodies. A message has to pass fits() first; append_frame() then writes the length from
 * body_size() and the fields from write_body(), through a Writer that checks nothing. Received
 * bytes enter a FrameReader by prepare() and commit(), next() hands out one body at a time, and
 * decode() parses it with a Reader whose first failure sticks. The field layout is spelled out in
 * write_body(), body_size() and decode(), so a change to a field has to be made in all three.
 */
#include "wire.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kivo::zenoh::detail::wire {
namespace {

constexpr std::uint8_t kDatagramMagic[3] = {'K', 'Z', 'S'};
constexpr std::uint8_t kScoutTag = 1;
constexpr std::uint8_t kHelloTag = 2;

// ---- writing ----------------------------------------------------------------

class Writer {
 public:
  // Keeps a reference, so the vector has to outlive the Writer; everything is appended after what
  // the vector already holds.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void raw(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  void id(const Id16& v) { raw(v.data(), v.size()); }
  // The cast would cut a length above 65535 while all the bytes were still written, so the caller
  // has to bound the text; the largest limit fits() applies to one is 16384 bytes.
  void text(const std::string& s) {  // short text: u16 length
    u16(static_cast<std::uint16_t>(s.size()));
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void blob(const Bytes& b) {  // payload: u32 length
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b.data(), b.size());
  }

 private:
  // Low byte first whatever the host's byte order: 0x0102 with n = 2 is written as 02 01.
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

// ---- reading ----------------------------------------------------------------

class Reader {
 public:
  // Only views the input, which has to outlive the Reader. Values that are returned are copies.
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const noexcept { return ok_; }
  const std::string& problem() const noexcept { return problem_; }
  // Also true after a failure, because fail() moves the position to the end, so it says something
  // only together with ok().
  bool done() const noexcept { return pos_ == in_.size(); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  Id16 id() {
    Id16 v{};
    if (need(v.size(), "identifier")) {
      std::memcpy(v.data(), in_.data() + pos_, v.size());
      pos_ += v.size();
    }
    return v;
  }
  // Returns an empty string on failure, which looks like a valid empty text; only ok() tells them
  // apart. The limit is tested before the bytes are looked for, and nothing is copied until both
  // tests pass.
  std::string text(std::size_t max, const char* what) {
    std::size_t n = u16();
    if (!ok_) return {};
    if (n > max) return fail(std::string(what) + " longer than " + std::to_string(max) + " bytes"), std::string{};
    if (!need(n, what)) return {};
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  Bytes blob(const char* what) {
    std::size_t n = u32();
    if (!ok_ || !need(n, what)) return {};  // checked against what is there before allocating
    std::vector<std::uint8_t> v(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return Bytes(std::move(v));
  }
  // The first reason is kept, since later reads fail only as a consequence of it.
  void fail(std::string why) {
    if (ok_) problem_ = std::move(why);
    ok_ = false;
    pos_ = in_.size();
  }

 private:
  bool need(std::size_t n, const char* what) {
    if (!ok_) return false;
    // Subtracting cannot wrap because pos_ never passes the size, whereas pos_ + n might. With 10
    // bytes and pos_ at 8, asking for 4 finds 2 left and fails.
    if (in_.size() - pos_ < n) {
      fail(std::string("truncated ") + what);
      return false;
    }
    return true;
  }
  std::uint64_t le(int n) {
    if (!need(static_cast<std::size_t>(n), "integer")) return 0;
    std::uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift; as a promoted int it could not be shifted
    // by 32 or more.
    for (int i = 0; i < n; ++i) v |= std::uint64_t{in_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  std::string problem_;
};

// One node is exactly one kind, so combined bits such as 3 are refused here, although an
// autoconnect mask may hold them.
bool valid_whatami(std::uint8_t v) { return v == 1 || v == 2 || v == 4; }

void write_locators(Writer& w, const std::vector<std::string>& locators) {
  // The count is a single byte, which is enough for the 16 locators that locators_fit() allows.
  w.u8(static_cast<std::uint8_t>(locators.size()));
  for (const auto& l : locators) w.text(l);
}

std::vector<std::string> read_locators(Reader& r) {
  std::size_t n = r.u8();
  std::vector<std::string> out;
  if (!r.ok()) return out;
  if (n > kMaxLocators) {
    r.fail("more than " + std::to_string(kMaxLocators) + " locators");
    return out;
  }
  // Stops at the first bad locator, which leaves an empty string as the last entry; the decoders
  // drop the whole list because ok() is then false.
  for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.text(kMaxLocator, "locator"));
  return out;
}

bool locators_fit(const std::vector<std::string>& locators) {
  if (locators.size() > kMaxLocators) return false;
  for (const auto& l : locators) {
    if (l.size() > kMaxLocator) return false;
  }
  return true;
}

template <class T>
constexpr std::uint8_t tag_of() {
  // The tag is the type's position in Message plus one: Init is 1, Put is 7. Reordering the
  // variant or inserting into its middle therefore changes the wire format; a new message belongs
  // at the end. A type outside the variant would get 0, which names no message.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::uint8_t tag = 0;
    ((std::is_same_v<T, std::variant_alternative_t<I, Message>> ? (tag = static_cast<std::uint8_t>(I + 1)) : 0), ...);
    return tag;
  }
  (std::make_index_sequence<std::variant_size_v<Message>>{});
}

void write_body(Writer& w, const Message& m) {
  // KeepAlive and DeclareDone match no branch below, as their tag is the whole body.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        w.u8(tag_of<T>());
        if constexpr (std::is_same_v<T, Init>) {
          w.u8(kVersion);
          w.id(v.zid);
          w.id(v.process);
          w.u8(static_cast<std::uint8_t>(v.whatami));
          w.u32(v.lease_ms);
          write_locators(w, v.locators);
        } else if constexpr (std::is_same_v<T, Close>) {
          w.text(v.reason);
        } else if constexpr (std::is_same_v<T, Declare>) {
          w.u8(static_cast<std::uint8_t>(v.kind));
          w.u64(v.id);
          w.text(v.key);
        } else if constexpr (std::is_same_v<T, Undeclare>) {
          w.u8(static_cast<std::uint8_t>(v.kind));
          w.u64(v.id);
        } else if constexpr (std::is_same_v<T, Put>) {
          w.text(v.key);
          w.blob(v.payload);
        } else if constexpr (std::is_same_v<T, Query>) {
          w.u64(v.qid);
          w.text(v.key);
          w.text(v.parameters);
          w.u32(v.timeout_ms);
          // The flag keeps an absent payload apart from a present but empty one, which is sent as
          // 1 and a zero length.
          w.u8(v.payload ? 1 : 0);
          if (v.payload) w.blob(*v.payload);
        } else if constexpr (std::is_same_v<T, Reply>) {
          w.u64(v.qid);
          w.text(v.key);
          w.blob(v.payload);
        } else if constexpr (std::is_same_v<T, ReplyErr>) {
          w.u64(v.qid);
          w.blob(v.payload);
        } else if constexpr (std::is_same_v<T, ReplyFinal>) {
          w.u64(v.qid);
        } else if constexpr (std::is_same_v<T, LivelinessQuery> || std::is_same_v<T, LivelinessReply>) {
          w.u64(v.qid);
          w.text(v.key);
        }
      },
      m);
}

// Upper bound of the body size; exact for every message.
std::size_t body_size(const Message& m) {
  // append_frame() writes this number before the body exists, so a wrong sum would make the
  // receiver cut the stream in the wrong place. A Declare with the key "a/b" gives 1 + 1 + 8 + 2 +
  // 3 = 15.
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        std::size_t n = 1;
        if constexpr (std::is_same_v<T, Init>) {
          // Version, zid, process, node kind, lease and locator count, in the order they are
          // written; an Init without locators is 40 bytes with its tag.
          n += 1 + 16 + 16 + 1 + 4 + 1;
          for (const auto& l : v.locators) n += 2 + l.size();
        } else if constexpr (std::is_same_v<T, Close>) {
          n += 2 + v.reason.size();
        } else if constexpr (std::is_same_v<T, Declare>) {
          n += 1 + 8 + 2 + v.key.size();
        } else if constexpr (std::is_same_v<T, Undeclare>) {
          n += 1 + 8;
        } else if constexpr (std::is_same_v<T, Put>) {
          n += 2 + v.key.size() + 4 + v.payload.size();
        } else if constexpr (std::is_same_v<T, Query>) {
          n += 8 + 2 + v.key.size() + 2 + v.parameters.size() + 4 + 1 + (v.payload ? 4 + v.payload->size() : 0);
        } else if constexpr (std::is_same_v<T, Reply>) {
          n += 8 + 2 + v.key.size() + 4 + v.payload.size();
        } else if constexpr (std::is_same_v<T, ReplyErr>) {
          n += 8 + 4 + v.payload.size();
        } else if constexpr (std::is_same_v<T, ReplyFinal>) {
          n += 8;
        } else if constexpr (std::is_same_v<T, LivelinessQuery> || std::is_same_v<T, LivelinessReply>) {
          n += 8 + 2 + v.key.size();
        }
        return n;
      },
      m);
}

template <class T>
T read_kind(Reader& r) {
  auto k = r.u8();
  // The range has to follow DeclKind. A refused value is still cast and returned, but decode()
  // discards the message since the reader has failed.
  if (r.ok() && (k < 1 || k > 3)) r.fail("unknown declaration kind " + std::to_string(k));
  return static_cast<T>(k);
}

}  // namespace

bool fits(const Message& m) {
  bool ok = std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Init>) {
          return locators_fit(v.locators) && v.lease_ms >= 1 && v.lease_ms <= kMaxLeaseMs;
        } else if constexpr (std::is_same_v<T, Close>) {
          return v.reason.size() <= kMaxReason;
        } else if constexpr (std::is_same_v<T, Query>) {
          // Has to stand before the general key branch, which Query would also match and which
          // would leave the parameters unchecked.
          return v.key.size() <= kMaxKey && v.parameters.size() <= kMaxParameters;
        } else if constexpr (requires { v.key; }) {
          return v.key.size() <= kMaxKey;
        } else {
          return true;
        }
      },
      m);
  // The payload has no limit of its own and is bounded here by the whole body: a Put with a 3-byte
  // key has 10 bytes of overhead, so its payload may reach kMaxFrame - 10.
  return ok && body_size(m) <= kMaxFrame;
}

void append_frame(const Message& m, std::vector<std::uint8_t>& out) {
  const std::size_t n = body_size(m);
  // Reserving just the needed size each time could reallocate on every frame appended to the same
  // buffer, so capacity at least doubles: with 90 of 100 bytes used and n = 20, 114 are needed and
  // 200 are reserved.
  if (out.capacity() < out.size() + 4 + n) out.reserve(std::max(out.capacity() * 2, out.size() + 4 + n));
  Writer w(out);
  w.u32(static_cast<std::uint32_t>(n));
  write_body(w, m);
}

std::size_t frame_size(const Message& m) { return 4 + body_size(m); }

Result<Message> decode(std::span<const std::uint8_t> body) {
  Reader r(body);
  // An empty body yields tag 0 and a failed reader; the default case then leaves the "truncated"
  // reason in place.
  const std::uint8_t tag = r.u8();
  Message m;
  switch (tag) {
    case tag_of<Init>(): {
      Init v;
      auto version = r.u8();
      if (r.ok() && version != kVersion) r.fail("unsupported protocol version " + std::to_string(version));
      v.zid = r.id();
      v.process = r.id();
      auto w = r.u8();
      if (r.ok() && !valid_whatami(w)) r.fail("unknown node kind " + std::to_string(w));
      // The cast may hold an unknown kind at this point; such a message never leaves this
      // function, because the check at the end returns an error instead.
      v.whatami = static_cast<WhatAmI>(w);
      v.lease_ms = r.u32();
      if (r.ok() && (v.lease_ms < 1 || v.lease_ms > kMaxLeaseMs)) r.fail("lease out of range");
      v.locators = read_locators(r);
      m = std::move(v);
      break;
    }
    case tag_of<KeepAlive>(): m = KeepAlive{}; break;
    case tag_of<Close>(): m = Close{r.text(kMaxReason, "close reason")}; break;
    case tag_of<Declare>(): {
      Declare v;
      v.kind = read_kind<DeclKind>(r);
      v.id = r.u64();
      v.key = r.text(kMaxKey, "key expression");
      m = std::move(v);
      break;
    }
    case tag_of<Undeclare>(): {
      Undeclare v;
      v.kind = read_kind<DeclKind>(r);
      v.id = r.u64();
      m = v;
      break;
    }
    case tag_of<DeclareDone>(): m = DeclareDone{}; break;
    case tag_of<Put>(): {
      Put v;
      v.key = r.text(kMaxKey, "key expression");
      v.payload = r.blob("payload");
      m = std::move(v);
      break;
    }
    case tag_of<Query>(): {
      Query v;
      v.qid = r.u64();
      v.key = r.text(kMaxKey, "key expression");
      v.parameters = r.text(kMaxParameters, "parameters");
      v.timeout_ms = r.u32();
      auto has = r.u8();
      if (r.ok() && has > 1) r.fail("invalid payload flag");
      // A failed read of the flag gives 0, so no payload is attempted then.
      if (has == 1) v.payload = r.blob("payload");
      m = std::move(v);
      break;
    }
    case tag_of<Reply>(): {
      Reply v;
      v.qid = r.u64();
      v.key = r.text(kMaxKey, "key expression");
      v.payload = r.blob("payload");
      m = std::move(v);
      break;
    }
    case tag_of<ReplyErr>(): {
      ReplyErr v;
      v.qid = r.u64();
      v.payload = r.blob("payload");
      m = std::move(v);
      break;
    }
    case tag_of<ReplyFinal>(): m = ReplyFinal{r.u64()}; break;
    case tag_of<LivelinessQuery>(): {
      LivelinessQuery v;
      v.qid = r.u64();
      v.key = r.text(kMaxKey, "key expression");
      m = std::move(v);
      break;
    }
    case tag_of<LivelinessReply>(): {
      LivelinessReply v;
      v.qid = r.u64();
      v.key = r.text(kMaxKey, "key expression");
      m = std::move(v);
      break;
    }
    default:
      if (r.ok()) r.fail("unknown message type " + std::to_string(tag));
  }
  // This also catches a body whose fields are all valid but whose frame length was too large.
  if (r.ok() && !r.done()) r.fail("trailing bytes after the message");
  if (!r.ok()) return make_error("malformed message: " + r.problem());
  return m;
}

// ---- FrameReader -------------------------------------------------------------

void FrameReader::feed(std::span<const std::uint8_t> data) {
  if (failed_ || data.empty()) return;
  // The data must not lie in this reader's own buffer, which prepare() may move or replace.
  auto room = prepare(data.size());
  std::memcpy(room.data(), data.data(), data.size());
  commit(data.size());
}

std::span<std::uint8_t> FrameReader::prepare(std::size_t want) {
  constexpr std::size_t kKeepAtMost = std::size_t{1} << 20;  // room kept once a large frame is consumed
  // Even a request for 0 gets one byte, so the room returned is never empty.
  want = std::max<std::size_t>(want, 1);
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // One large frame should not pin its memory for the life of the stream. After a 4 MiB frame is
    // consumed, a request for 4096 bytes gets a new 64 KiB buffer; a new vector is used because
    // resizing down would keep the old capacity.
    if (buf_.size() > kKeepAtMost && want <= kKeepAtMost) {
      buf_ = std::vector<std::uint8_t>(std::max(want, kKeepAtMost / 16));
    }
  }
  if (buf_.size() - end_ < want) {
    if (pos_ > 0) {  // the kept bytes (at most a frame) move to the front
      // The ranges may overlap, hence memmove. A body handed out earlier by next() is overwritten
      // here.
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // Growth comes only after sliding was not enough. With 60000 bytes kept in 65536 and 10000
    // wanted, the buffer goes to 131072 rather than 70000, so that repeated reads do not each
    // reallocate.
    if (buf_.size() - end_ < want) buf_.resize(std::max(end_ + want, buf_.size() * 2));
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::commit(std::size_t n) noexcept {
  // Clamped to the buffer, so end_ cannot pass it. After a failure the bytes are ignored and
  // nothing is kept.
  if (!failed_) end_ = std::min(end_ + n, buf_.size());
}

std::size_t FrameReader::missing() const noexcept {
  const std::size_t avail = end_ - pos_;
  if (failed_ || avail < 4) return 0;
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::size_t{buf_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
  // No size is reported for a frame that next() will refuse, so a caller sizing its room from this
  // does not allocate for it.
  if (n > limit_) return 0;
  // The prefix counts as part of the frame: a length of 100 with 30 bytes there leaves 104 - 30 =
  // 74. A complete frame gives 0.
  return avail < 4 + n ? 4 + n - avail : 0;
}

FrameReader::Status FrameReader::next(std::span<const std::uint8_t>& body) {
  if (failed_) return Status::Invalid;
  const std::size_t avail = end_ - pos_;
  if (avail < 4) return Status::NeedMore;
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::size_t{buf_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
  // Judged as soon as the four prefix bytes are there, before any of the body is waited for. The
  // failure is final, since without a valid length the next frame's start is unknown, and the
  // buffer is given up.
  if (n == 0 || n > limit_) {
    failed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = end_ = 0;
    return Status::Invalid;
  }
  // The position stays at the prefix, so the next call reads the length again.
  if (avail - 4 < n) return Status::NeedMore;
  body = std::span<const std::uint8_t>(buf_.data() + pos_ + 4, n);
  // The bytes stay in the buffer and only the position moves, which keeps the body readable. With
  // 12 bytes kept and a length of 5, 9 are consumed and 3 remain as the start of the next prefix.
  pos_ += 4 + n;
  return Status::Frame;
}

// ---- datagrams ---------------------------------------------------------------

bool fits(const Datagram& d) {
  if (const auto* h = std::get_if<Hello>(&d)) return locators_fit(h->locators);
  // A Scout has only fixed-size fields.
  return true;
}

std::vector<std::uint8_t> encode_datagram(const Datagram& d) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  // Magic, version and tag take 5 bytes ahead of the two ids, so a Scout is 37 bytes long.
  w.raw(kDatagramMagic, sizeof kDatagramMagic);
  w.u8(kVersion);
  if (const auto* s = std::get_if<Scout>(&d)) {
    w.u8(kScoutTag);
    w.id(s->zid);
    w.id(s->process);
  } else {
    const auto& h = std::get<Hello>(d);
    w.u8(kHelloTag);
    w.id(h.zid);
    w.id(h.process);
    w.u8(static_cast<std::uint8_t>(h.whatami));
    w.u8(h.autoconnect);
    write_locators(w, h.locators);
  }
  return out;
}

Result<Datagram> decode_datagram(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxDatagram) return make_error("malformed datagram: too long");
  Reader r(data);
  for (auto m : kDatagramMagic) {
    // A datagram that ends early reads as 0, which matches no magic byte and, below, not the
    // version either, so short input is refused without a separate length check.
    if (r.u8() != m) return make_error("malformed datagram: not a scouting datagram");
  }
  if (r.u8() != kVersion) return make_error("malformed datagram: unsupported version");
  Datagram d;
  switch (r.u8()) {
    case kScoutTag: {
      Scout s;
      s.zid = r.id();
      s.process = r.id();
      d = s;
      break;
    }
    case kHelloTag: {
      Hello h;
      h.zid = r.id();
      h.process = r.id();
      auto w = r.u8();
      if (r.ok() && !valid_whatami(w)) r.fail("unknown node kind");
      h.whatami = static_cast<WhatAmI>(w);
      h.autoconnect = r.u8();
      // Unlike the node kind this is a mask, so any mix of the three low bits passes: 3 means
      // routers and peers, while 8 is refused.
      if (r.ok() && (h.autoconnect & ~0x7) != 0) r.fail("unknown autoconnect bits");
      h.locators = read_locators(r);
      d = std::move(h);
      break;
    }
    default: r.fail("unknown datagram type");
  }
  if (r.ok() && !r.done()) r.fail("trailing bytes");
  if (!r.ok()) return make_error("malformed datagram: " + r.problem());
  return d;
}

}  // namespace kivo::zenoh::detail::wire
