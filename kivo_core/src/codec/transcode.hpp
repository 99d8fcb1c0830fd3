// The by-schema transcoder of one type: reads a value (or takes the type's
// default) and writes it in another form. One small function per type with a
// schema ID, reached through the ID from by_schema.cpp; the instances are
// compiled with the codec instances, one unit per catalogue file
// (record_instances.cpp.in) and one for the scalars (scalar_instances.cpp).
// The codec entry points it calls are those instances; it reads the input
// itself, as decode_by_format does, rather than through decode_by_format: that
// would wrap every value in one more Result and nearly double its compile time.
#pragma once

#include <fmt/format.h>

#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/codec/schema_codec_error.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_core::codec::transcode_detail {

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

inline Error decode_error(std::string text) { return Error{Error::Kind::Decode, std::move(text)}; }

template <class T>
kivo::Result<Bytes, Error> write(const T& v, Target to) {
  if (to.check_only) return Bytes{};
  if (to.whole_postcard) return encode_postcard(v);
  return encode_by_format(to.format, v).map_err([](auto e) { return Error{Error::Kind::Encode, std::move(e.text)}; });
}

// decode_by_format's three paths, then write().
template <class T>
kivo::Result<Bytes, Error> transcode(const Source& from, Target to) {
  if (from.default_value) return write(T{}, to);
  switch (from.format) {
    case DataFormat::Postcard: {
      const auto v = KIVO_TRY(
          decode_postcard<T>(from.bytes).map_err([](auto e) { return decode_error(std::string(to_string(e))); }));
      if (to.check_only) {
        // The reader stops after the value: a canonical encoding of it must
        // take every byte given.
        const std::size_t used = postcard_size(v);
        if (used != from.bytes.size()) {
          return kivo::err(
              decode_error(fmt::format("trailing bytes: the value takes {} of {} bytes", used, from.bytes.size())));
        }
      }
      return write(v, to);
    }
    case DataFormat::Json: {
      const auto v = KIVO_TRY(decode_json<T>(from.bytes).map_err([](const auto& e) { return decode_error(e.text()); }));
      return write(v, to);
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

}  // namespace kivo_core::codec::transcode_detail

// The transcoder instance of T, inside namespace transcode_detail: defines it,
// or declares it after `extern`.
#define KIVO_TRANSCODE_INSTANCE(T) template kivo::Result<Bytes, Error> transcode<T>(const Source&, Target);
