// Bodies of the native device protocol and the functions that turn a frame
// payload into a body and back. The bodies are declared once in bodies.def;
// their encoding is the catalogue's postcard codec. Response payloads open
// with the 3-byte status prefix (frame.hpp), which decode_response_body skips
// without looking at it: callers check the status first.
//
// The bodies' own kinds join that codec here, in this compact binary form:
//
//   BoundedString<N>  as String; a text longer than N bytes does not decode
//   BoundedVec<T, N>  as Vec<T>; a count above N does not decode
//   enumeration       its variant index as a u32 varint; an index at or above
//                     EnumVariants<E>::kCount does not decode
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/schemas/bounded.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_core/status.hpp"

namespace kivo_core::codec {
// Specialise with `static constexpr std::uint32_t kCount` (variants 0 to
// kCount - 1, numbered as the enumerators' values) to give an enumeration
// its compact binary form.
template <class E>
struct EnumVariants {};

template <class E>
concept counted_enum = std::is_enum_v<E> && requires {
  { EnumVariants<E>::kCount } -> std::convertible_to<std::uint32_t>;
};

template <std::size_t N>
struct PostcardKind<sc::BoundedString<N>> {
  static bool read(postcard_detail::Reader& r, sc::BoundedString<N>& v) {
    std::uint64_t n;
    if (!postcard_detail::read_varint(r, n)) return false;
    if (n > r.remaining()) return r.fail(PostcardError::DeserializeUnexpectedEnd);
    if (!valid_utf8(r.p, static_cast<std::size_t>(n))) return r.fail(PostcardError::DeserializeBadUtf8);
    if (n > N) return r.fail(PostcardError::SerdeDeCustom);
    v.assign({reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(n)});
    r.p += n;
    return true;
  }
  static std::size_t size(const sc::BoundedString<N>& v) noexcept {
    return postcard_detail::varint_size(v.size()) + v.size();
  }
  static std::uint8_t* write(std::uint8_t* o, const sc::BoundedString<N>& v) noexcept {
    o = postcard_detail::put_varint(o, v.size());
    std::copy_n(v.data(), v.size(), o);
    return o + v.size();
  }
};

template <class T, std::size_t N>
struct PostcardKind<sc::BoundedVec<T, N>> {
  static bool read(postcard_detail::Reader& r, sc::BoundedVec<T, N>& v) {
    std::uint64_t n;
    if (!postcard_detail::read_varint(r, n)) return false;
    if (n > N) return r.fail(PostcardError::SerdeDeCustom);
    v.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!postcard_detail::read(r, v.emplace_back())) return false;
    }
    return true;
  }
  static std::size_t size(const sc::BoundedVec<T, N>& v) noexcept {
    std::size_t n = postcard_detail::varint_size(v.size());
    for (const auto& e : v) n += postcard_detail::encoded_size(e);
    return n;
  }
  static std::uint8_t* write(std::uint8_t* o, const sc::BoundedVec<T, N>& v) noexcept {
    o = postcard_detail::put_varint(o, v.size());
    for (const auto& e : v) o = postcard_detail::write(o, e);
    return o;
  }
};

template <class E>
requires counted_enum<E>
struct PostcardKind<E> {
  static bool read(postcard_detail::Reader& r, E& v) {
    std::uint32_t index;
    if (!postcard_detail::read_varint(r, index)) return false;
    if (index >= EnumVariants<E>::kCount) return r.fail(PostcardError::SerdeDeCustom);
    v = static_cast<E>(index);
    return true;
  }
  static std::size_t size(const E& v) noexcept { return postcard_detail::varint_size(index(v)); }
  static std::uint8_t* write(std::uint8_t* o, const E& v) noexcept { return postcard_detail::put_varint(o, index(v)); }

 private:
  static std::uint32_t index(E v) noexcept { return static_cast<std::uint32_t>(v); }
};

template <>
struct EnumVariants<ResourcePriority> {
  static constexpr std::uint32_t kCount = 5;
};
}  // namespace kivo_core::codec

namespace kivo_core::schemas {

template <>
struct KindNotation<ResourcePriority> {
  static std::string text() { return "ResourcePriority"; }
};

// ResourceInfo as node-type pages carry it: resource_id, path (at most 32
// bytes), access, schema_id, default_priority (index 0-4), internal.
template <>
struct RecordTraits<::kivo_core::ResourceInfo> {
  static constexpr SchemaId kSchemaId = 0;
  static constexpr bool kPayload = false;
  static constexpr std::string_view kName = "ResourceInfo";
  static constexpr std::string_view kNotation = "ResourceInfo";
  static constexpr std::string_view kSchemaName = "ResourceInfo";
  static constexpr std::string_view kModule = "resource_info";
  static constexpr std::string_view kQualifiedName = "kivo_core::ResourceInfo";
  static constexpr std::string_view kDescription = "";
  static constexpr FieldInfo kFields[] = {
      {"resource_id", "", &type_notation<u16>},
      {"path", "", &type_notation<BoundedString<::kivo_core::ResourceInfo::kMaxPathLen>>},
      {"access", "", &type_notation<u8>},
      {"schema_id", "", &type_notation<u16>},
      {"default_priority", "", &type_notation<ResourcePriority>},
      {"internal", "", &type_notation<bool>},
  };
  template <class S, class F>
  static void visit(S& s, F&& f) {
    f(kFields[0], s.resource_id);
    f(kFields[1], s.path_text);
    f(kFields[2], s.access);
    f(kFields[3], s.schema_id);
    f(kFields[4], s.default_priority);
    f(kFields[5], s.internal);
  }
};

#define KIVO_RECORDS_FILE "kivo_core/protocol/bodies.def"
#define KIVO_RECORDS_NS proto
#include "kivo_core/schemas/record_passes.inc"

}  // namespace kivo_core::schemas

namespace kivo_core::proto {

#define KIVO_RECORD(T, m, id, doc) using ::kivo_core::schemas::proto::T;
#define KIVO_NESTED(T, m, doc) using ::kivo_core::schemas::proto::T;
#define KIVO_HANDWRITE(T, m, id, doc) using ::kivo_core::schemas::proto::T;
#define KIVO_FIELD(name, doc, ...)
#define KIVO_END(T)
#define KIVO_END_EXTRA(T, ...)
#include "kivo_core/protocol/bodies.def"
#include "kivo_core/schemas/record_macros_undef.inc"

// The first byte of every request body.
inline constexpr std::uint8_t kBodyVersion = 1;

// Writes the body at the start of `out`; its length, or SerializeError
// (nothing written) when it does not fit.
template <class T>
kivo::Result<std::size_t, CodecError> encode_body(const T& body, std::span<std::uint8_t> out) noexcept {
  auto n = codec::encode_postcard(body, out);
  if (!n) return kivo::err(CodecError::SerializeError);
  return *n;
}

// Reads a body from the start of `payload`; bytes after it are ignored.
// DeserializeError on any malformed or out-of-bound input.
template <class T>
kivo::Result<T, CodecError> decode_body(std::span<const std::uint8_t> payload) {
  auto v = codec::decode_postcard<T>(payload);
  if (!v) return kivo::err(CodecError::DeserializeError);
  return std::move(*v);
}

// Reads a body from payload offset 3 (after the status prefix):
// BufferTooSmall for fewer than 3 bytes, else as decode_body.
template <class T>
kivo::Result<T, CodecError> decode_response_body(std::span<const std::uint8_t> payload) {
  if (payload.size() < kStatusPrefixLen) return kivo::err(CodecError::BufferTooSmall);
  return decode_body<T>(payload.subspan(kStatusPrefixLen));
}

// A SET response: the body and the bytes that follow it in the payload.
struct SetResponse {
  SetRespBody body;
  std::span<const std::uint8_t> rest;
};
// decode_response_body for SET_RESP, keeping the bytes after the body.
kivo::Result<SetResponse, CodecError> decode_set_response_body(std::span<const std::uint8_t> payload) noexcept;

// A bare postcard u16 (values read from devices, such as a stream rate).
kivo::Result<std::uint16_t, CodecError> decode_u16(std::span<const std::uint8_t> bytes) noexcept;

// Number of fragments of `total_len` bytes cut into `fragment_size` pieces;
// 1 for an empty message. `fragment_size` must not be 0.
constexpr std::size_t fragment_count(std::size_t total_len, std::size_t fragment_size) noexcept {
  return total_len == 0 ? 1 : total_len / fragment_size + (total_len % fragment_size != 0 ? 1 : 0);
}

}  // namespace kivo_core::proto

namespace kivo_core {

// "a.b.c.d:port" of the endpoint a DISCOVER response reports; none when its
// port is 0.
std::optional<std::string> format_ipv4_endpoint(const proto::DiscoverRespBody& body);

}  // namespace kivo_core
