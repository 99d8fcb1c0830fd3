// Compact binary (postcard) encoding of every record, scalar, text, vector,
// array and optional value, written once over the record field lists.
//
//   u8, i8          one byte
//   u16, u32, u64   unsigned varint (at most 3, 5, 10 bytes)
//   i16, i32, i64   zigzag, then unsigned varint
//   f32, f64        4 / 8 bytes IEEE 754, little-endian
//   bool            one byte, 0 or 1
//   String          varint byte length, then UTF-8
//   Vec<T>          varint count, then the elements
//   Arr<T, N>       the N elements, no count
//   Option<T>       0, or 1 and the value
//   record          its fields in declaration order, nothing around them
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kivo_core/codec/kinds.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_core::codec {

// The error kinds of the postcard codec, numbered as on the wire of error
// reports; `to_string` gives each one's fixed text (both declared in
// postcard_error.def).
enum class PostcardError : std::uint8_t {
#define KIVO_ERROR_DEF "kivo_core/codec/postcard_error.def"
#include "kivo_core/error_def/enum_declare.inc"
#undef KIVO_ERROR_DEF
};

std::string_view to_string(PostcardError e) noexcept;

namespace postcard_detail {
struct Reader;
}  // namespace postcard_detail

// Kinds beyond the list above (bounded texts and lists, enumerations) join
// the codec by specialising PostcardKind<T> with
//   static bool read(postcard_detail::Reader&, T&);       // false: r.fail(...)
//   static std::size_t size(const T&) noexcept;
//   static std::uint8_t* write(std::uint8_t*, const T&) noexcept;
template <class T>
struct PostcardKind {};

namespace postcard_detail {

// Lists reserve at most this much storage before their elements are read.
inline constexpr std::size_t kReserveCapBytes = std::size_t{1} << 20;

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  PostcardError error = PostcardError::DeserializeUnexpectedEnd;

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - p); }
  bool fail(PostcardError e) noexcept {
    error = e;
    return false;
  }
};

// Unsigned varint of width U: at most ceil(bits / 7) bytes, and the last
// permitted byte may only carry the bits that remain.
template <class U>
bool read_varint(Reader& r, U& out) noexcept {
  constexpr int kBits = static_cast<int>(sizeof(U) * 8);
  constexpr int kMaxBytes = (kBits + 6) / 7;
  constexpr unsigned kLastMax = (1u << (kBits - 7 * (kMaxBytes - 1))) - 1;
  if (r.p != r.end && *r.p < 0x80) {
    out = *r.p++;
    return true;
  }
  U v = 0;
  for (int i = 0; i < kMaxBytes; ++i) {
    if (r.p == r.end) return r.fail(PostcardError::DeserializeUnexpectedEnd);
    const std::uint8_t b = *r.p++;
    v |= static_cast<U>(static_cast<U>(b & 0x7f) << (7 * i));
    if ((b & 0x80) == 0) {
      if (i == kMaxBytes - 1 && b > kLastMax) return r.fail(PostcardError::DeserializeBadVarint);
      out = v;
      return true;
    }
  }
  return r.fail(PostcardError::DeserializeBadVarint);
}

template <class S>
constexpr std::make_unsigned_t<S> zigzag(S v) noexcept {
  using U = std::make_unsigned_t<S>;
  return static_cast<U>((static_cast<U>(v) << 1) ^ static_cast<U>(v >> (sizeof(S) * 8 - 1)));
}
template <class U>
constexpr std::make_signed_t<U> unzigzag(U v) noexcept {
  using S = std::make_signed_t<U>;
  return static_cast<S>((v >> 1) ^ (~(v & 1) + 1));
}

template <class F>
F load_le_float(const std::uint8_t* p) noexcept {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  Bits bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, sizeof(F));
  } else {
    for (std::size_t i = 0; i < sizeof(F); ++i) bits |= static_cast<Bits>(p[i]) << (8 * i);
  }
  return std::bit_cast<F>(bits);
}

template <class F>
std::uint8_t* store_le_float(std::uint8_t* o, F v) noexcept {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  const Bits bits = std::bit_cast<Bits>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(o, &bits, sizeof(F));
  } else {
    for (std::size_t i = 0; i < sizeof(F); ++i) o[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return o + sizeof(F);
}

template <class T>
concept custom_kind = requires(Reader& r, T& v) {
  PostcardKind<T>::read(r, v);
};

template <class T>
bool read(Reader& r, T& v);

// Reads n elements of a raw-copy kind into dst, with one bounds check.
template <class E>
bool read_raw(Reader& r, E* dst, std::size_t n) {
  if (n > r.remaining() / sizeof(E)) {
    r.p = r.end;
    return r.fail(PostcardError::DeserializeUnexpectedEnd);
  }
  if (n != 0) std::memcpy(dst, r.p, n * sizeof(E));
  r.p += n * sizeof(E);
  return true;
}

template <class T>
bool read(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (r.p == r.end) return r.fail(PostcardError::DeserializeUnexpectedEnd);
    const std::uint8_t b = *r.p++;
    if (b > 1) return r.fail(PostcardError::DeserializeBadBool);
    v = b == 1;
    return true;
  } else if constexpr (std::is_same_v<T, sc::u8> || std::is_same_v<T, sc::i8>) {
    if (r.p == r.end) return r.fail(PostcardError::DeserializeUnexpectedEnd);
    v = static_cast<T>(*r.p++);
    return true;
  } else if constexpr (is_unsigned_kind_v<T>) {
    return read_varint(r, v);
  } else if constexpr (is_signed_kind_v<T>) {
    std::make_unsigned_t<T> u;
    if (!read_varint(r, u)) return false;
    v = unzigzag(u);
    return true;
  } else if constexpr (is_float_kind_v<T>) {
    if (r.remaining() < sizeof(T)) return r.fail(PostcardError::DeserializeUnexpectedEnd);
    v = load_le_float<T>(r.p);
    r.p += sizeof(T);
    return true;
  } else if constexpr (std::is_same_v<T, sc::String>) {
    std::uint64_t n;
    if (!read_varint(r, n)) return false;
    if (n > r.remaining()) return r.fail(PostcardError::DeserializeUnexpectedEnd);
    if (!valid_utf8(r.p, static_cast<std::size_t>(n))) return r.fail(PostcardError::DeserializeBadUtf8);
    v.assign(reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(n));
    r.p += n;
    return true;
  } else if constexpr (sc::IsVec<T>::value) {
    using E = typename sc::IsVec<T>::elem;
    std::uint64_t n;
    if (!read_varint(r, n)) return false;
    if constexpr (is_raw_copy_v<E>) {
      // Every element takes sizeof(E) bytes: a count the input cannot hold
      // fails before anything is allocated.
      if (n > r.remaining() / sizeof(E)) return r.fail(PostcardError::DeserializeUnexpectedEnd);
      v.resize(static_cast<std::size_t>(n));
      return read_raw(r, v.data(), v.size());
    } else {
      v.clear();
      // Each element takes at least one byte; reserve only what the input
      // can hold, and never more than the cap.
      if (n <= r.remaining()) {
        v.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), kReserveCapBytes / sizeof(E)));
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<E, bool>) {
          bool b;
          if (!read(r, b)) return false;
          v.push_back(b);
        } else {
          if (!read(r, v.emplace_back())) return false;
        }
      }
      return true;
    }
  } else if constexpr (sc::IsArr<T>::value) {
    using E = typename sc::IsArr<T>::elem;
    if constexpr (is_raw_copy_v<E>) {
      return read_raw(r, v.data(), v.size());
    } else {
      for (auto& e : v) {
        if (!read(r, e)) return false;
      }
      return true;
    }
  } else if constexpr (sc::IsOpt<T>::value) {
    if (r.p == r.end) return r.fail(PostcardError::DeserializeUnexpectedEnd);
    const std::uint8_t tag = *r.p++;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail(PostcardError::DeserializeBadOption);
    return read(r, v.emplace());
  } else if constexpr (custom_kind<T>) {
    return PostcardKind<T>::read(r, v);
  } else {
    static_assert(sc::Record<T>, "no compact binary form for this type");
    bool ok = true;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, auto& m) {
      if (ok) ok = read(r, m);
    });
    return ok;
  }
}

template <class U>
constexpr std::size_t varint_size(U v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

template <class U>
std::uint8_t* put_varint(std::uint8_t* o, U v) noexcept {
  while (v >= 0x80) {
    *o++ = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *o++ = static_cast<std::uint8_t>(v);
  return o;
}

// Exact encoded size of a value.
template <class T>
std::size_t encoded_size(const T& v) noexcept {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, sc::u8> || std::is_same_v<T, sc::i8>) {
    return 1;
  } else if constexpr (is_unsigned_kind_v<T>) {
    return varint_size(v);
  } else if constexpr (is_signed_kind_v<T>) {
    return varint_size(zigzag(v));
  } else if constexpr (is_float_kind_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, sc::String>) {
    return varint_size(v.size()) + v.size();
  } else if constexpr (sc::IsVec<T>::value || sc::IsArr<T>::value) {
    using E = std::remove_cvref_t<decltype(*v.data())>;
    std::size_t n = 0;
    if constexpr (sc::IsVec<T>::value) n = varint_size(v.size());
    if constexpr (is_raw_copy_v<E>) {
      return n + v.size() * sizeof(E);
    } else {
      for (const auto& e : v) n += encoded_size(e);
      return n;
    }
  } else if constexpr (sc::IsOpt<T>::value) {
    return v ? 1 + encoded_size(*v) : 1;
  } else if constexpr (custom_kind<T>) {
    return PostcardKind<T>::size(v);
  } else {
    static_assert(sc::Record<T>, "no compact binary form for this type");
    std::size_t n = 0;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, const auto& m) { n += encoded_size(m); });
    return n;
  }
}

// Writes a value whose encoded_size() bytes are known to fit at o; returns the end.
template <class T>
std::uint8_t* write(std::uint8_t* o, const T& v) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    *o = v ? 1 : 0;
    return o + 1;
  } else if constexpr (std::is_same_v<T, sc::u8> || std::is_same_v<T, sc::i8>) {
    *o = static_cast<std::uint8_t>(v);
    return o + 1;
  } else if constexpr (is_unsigned_kind_v<T>) {
    return put_varint(o, v);
  } else if constexpr (is_signed_kind_v<T>) {
    return put_varint(o, zigzag(v));
  } else if constexpr (is_float_kind_v<T>) {
    return store_le_float(o, v);
  } else if constexpr (std::is_same_v<T, sc::String>) {
    o = put_varint(o, v.size());
    if (!v.empty()) std::memcpy(o, v.data(), v.size());
    return o + v.size();
  } else if constexpr (sc::IsVec<T>::value || sc::IsArr<T>::value) {
    using E = std::remove_cvref_t<decltype(*v.data())>;
    if constexpr (sc::IsVec<T>::value) o = put_varint(o, v.size());
    if constexpr (is_raw_copy_v<E>) {
      if (v.size() != 0) std::memcpy(o, v.data(), v.size() * sizeof(E));
      return o + v.size() * sizeof(E);
    } else {
      for (const auto& e : v) o = write(o, e);
      return o;
    }
  } else if constexpr (sc::IsOpt<T>::value) {
    if (!v) {
      *o = 0;
      return o + 1;
    }
    *o = 1;
    return write(o + 1, *v);
  } else if constexpr (custom_kind<T>) {
    return PostcardKind<T>::write(o, v);
  } else {
    static_assert(sc::Record<T>, "no compact binary form for this type");
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, const auto& m) { o = write(o, m); });
    return o;
  }
}

}  // namespace postcard_detail

// The entry points inline the whole walk over T's fields (flatten), which
// the compiler would otherwise stop doing in a unit holding every instance.
#define KIVO_POSTCARD_FLATTEN [[gnu::flatten]]

// Reads one T from the start of `bytes`; bytes after it are not examined.
template <class T>
KIVO_POSTCARD_FLATTEN kivo::Result<T, PostcardError> decode_postcard(std::span<const std::uint8_t> bytes) {
  postcard_detail::Reader r{bytes.data(), bytes.data() + bytes.size()};
  T v{};
  if (!postcard_detail::read(r, v)) return kivo::err(r.error);
  return v;
}

// Number of bytes encode_postcard writes for v.
template <class T>
KIVO_POSTCARD_FLATTEN std::size_t postcard_size(const T& v) noexcept {
  return postcard_detail::encoded_size(v);
}

// Appends the encoding of v to out.
template <class T>
KIVO_POSTCARD_FLATTEN void encode_postcard_append(const T& v, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + postcard_detail::encoded_size(v));
  postcard_detail::write(out.data() + at, v);
}

// The encoding of v in a new byte vector of exactly its length.
template <class T>
std::vector<std::uint8_t> encode_postcard(const T& v) {
  std::vector<std::uint8_t> out;
  encode_postcard_append(v, out);
  return out;
}

// Writes the encoding of v at the start of `out`; the number of bytes
// written, or SerializeBufferFull (nothing written) when it does not fit.
template <class T>
KIVO_POSTCARD_FLATTEN kivo::Result<std::size_t, PostcardError> encode_postcard(const T& v,
                                                                               std::span<std::uint8_t> out) {
  const std::size_t n = postcard_detail::encoded_size(v);
  if (n > out.size()) return kivo::err(PostcardError::SerializeBufferFull);
  postcard_detail::write(out.data(), v);
  return n;
}

// The instances for the catalogue's types are compiled once, in the library.
#define KIVO_CODEC_INSTANCE(T)                                                                      \
  extern template kivo::Result<T, PostcardError> decode_postcard<T>(std::span<const std::uint8_t>); \
  extern template std::size_t postcard_size<T>(const T&) noexcept;                                  \
  extern template void encode_postcard_append<T>(const T&, std::vector<std::uint8_t>&);             \
  extern template std::vector<std::uint8_t> encode_postcard<T>(const T&);                           \
  extern template kivo::Result<std::size_t, PostcardError> encode_postcard<T>(const T&, std::span<std::uint8_t>);
#include "kivo_core/codec/instances.inc"
#undef KIVO_CODEC_INSTANCE
#undef KIVO_POSTCARD_FLATTEN

}  // namespace kivo_core::codec
