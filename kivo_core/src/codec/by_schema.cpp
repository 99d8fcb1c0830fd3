// One small function per type, reached through the schema ID. The codec entry
// points it calls (decode_json, encode_json, decode_postcard, encode_postcard,
// postcard_size) are the instances of *_instances.cpp, so this unit compiles
// only the glue between them. It reads the input itself, as decode_by_format
// does, rather than through decode_by_format: that would wrap every value in
// one more Result and nearly double this unit's compile time.
#include "kivo_core/codec/by_schema.hpp"

#include <fmt/format.h>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_core::codec {
namespace {

using Error = SchemaCodecError;
using Bytes = std::vector<std::uint8_t>;

// Where the value comes from: bytes in a data format, or the type's default.
struct Source {
  bool default_value = false;
  DataFormat format = DataFormat::Postcard;
  std::span<const std::uint8_t> bytes;
};

// Where it goes: encode_by_format in a data format, the whole postcard
// encoding with no size limit, or nowhere (only checked to be read whole).
struct Target {
  bool whole_postcard = false;
  DataFormat format = DataFormat::Postcard;
  bool check_only = false;
};

Error decode_error(std::string text) { return Error{Error::Kind::Decode, std::move(text)}; }

template <class T>
kivo::Result<Bytes, Error> write(const T& v, Target to) {
  if (to.check_only) return Bytes{};
  if (to.whole_postcard) return encode_postcard(v);
  auto bytes = encode_by_format(to.format, v);
  if (!bytes) return kivo::err(Error{Error::Kind::Encode, std::move(bytes).error().text});
  return std::move(bytes).value();
}

// decode_by_format's three paths, then write().
template <class T>
kivo::Result<Bytes, Error> transcode(const Source& from, Target to) {
  if (from.default_value) return write(T{}, to);
  switch (from.format) {
    case DataFormat::Postcard: {
      auto v = decode_postcard<T>(from.bytes);
      if (!v) return kivo::err(decode_error(std::string(to_string(v.error()))));
      if (to.check_only) {
        // The reader stops after the value: a canonical encoding of it must
        // take every byte given.
        const std::size_t used = postcard_size(v.value());
        if (used != from.bytes.size()) {
          return kivo::err(decode_error(fmt::format("trailing bytes: the value takes {} of {} bytes", used,
                                                    from.bytes.size())));
        }
      }
      return write(v.value(), to);
    }
    case DataFormat::Json: {
      auto v = decode_json<T>(from.bytes);
      if (!v) return kivo::err(decode_error(v.error().text()));
      return write(v.value(), to);
    }
    default:
      if constexpr (std::is_same_v<T, sc::Vec<sc::u8>>) {
        return write(T(from.bytes.begin(), from.bytes.end()), to);
      } else {
        return kivo::err(decode_error(le_bytes_decode_refusal(full_type_name<T>())));
      }
  }
}

using Transcoder = kivo::Result<Bytes, Error> (*)(const Source&, Target);

kivo::Result<Bytes, Error> transcode_by_id(SchemaId id, SchemaTypes types, const Source& from, Target to) {
  if (types == SchemaTypes::Payload && !with_payload_type(id, [](auto) {})) return kivo::err(Error{});
  Transcoder f = nullptr;
  with_schema_type(id, [&](auto tag) { f = &transcode<typename decltype(tag)::type>; });
  if (!f) return kivo::err(Error{});
  return f(from, to);
}

Source json_source(std::string_view text) {
  return {false, DataFormat::Json, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
}

}  // namespace

kivo::Result<std::string, SchemaCodecError> bytes_to_json_text(SchemaId id, DataFormat format,
                                                               std::span<const std::uint8_t> bytes,
                                                               SchemaTypes types) {
  auto json = transcode_by_id(id, types, Source{false, format, bytes}, Target{false, DataFormat::Json});
  if (!json) return kivo::err(std::move(json).error());
  return std::string(json.value().begin(), json.value().end());
}

kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> json_text_to_bytes(SchemaId id, DataFormat format,
                                                                            std::string_view json_text,
                                                                            SchemaTypes types) {
  return transcode_by_id(id, types, json_source(json_text), Target{false, format});
}

kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> json_text_to_postcard(SchemaId id,
                                                                               std::string_view json_text,
                                                                               SchemaTypes types) {
  return transcode_by_id(id, types, json_source(json_text), Target{true, DataFormat::Postcard});
}

kivo::Result<kivo::Unit, SchemaCodecError> check_bytes(SchemaId id, DataFormat format,
                                                      std::span<const std::uint8_t> bytes, SchemaTypes types) {
  Target check{};
  check.check_only = true;
  auto r = transcode_by_id(id, types, Source{false, format, bytes}, check);
  if (!r) return kivo::err(std::move(r).error());
  return kivo::Unit{};
}

kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> default_value_bytes(SchemaId id, DataFormat format,
                                                                             SchemaTypes types) {
  return transcode_by_id(id, types, Source{true, DataFormat::Postcard, {}}, Target{false, format});
}

}  // namespace kivo_core::codec
