// The by-schema codec: finds the transcoder of a schema ID's type
// (transcode.hpp) and runs it.
#include "kivo_core/codec/by_schema.hpp"

#include "transcode.hpp"

// The transcoders are compiled with the codec instances.
namespace kivo_core::codec::transcode_detail {
// The extern prefix makes each of these a declaration, so this unit refers to the transcoders
// without compiling them a second time.
#define KIVO_SCHEMA_TYPE(T) extern KIVO_TRANSCODE_INSTANCE(T)
#define KIVO_CODEC_RECORDS_FILE "kivo_core/schemas/all_records.def"
#include "schema_types.inc"
#undef KIVO_CODEC_RECORDS_FILE
// The scalar list hands over an ID, a type and a name per entry; only the type matters for the
// declaration.
#define KIVO_SCALAR_TRANSCODE_(id, T, name) KIVO_SCHEMA_TYPE(T)
KIVO_SCALAR_IDS(KIVO_SCALAR_TRANSCODE_)
#undef KIVO_SCALAR_TRANSCODE_
#undef KIVO_SCHEMA_TYPE
}  // namespace kivo_core::codec::transcode_detail

namespace kivo_core::codec {
namespace {

using namespace transcode_detail;

// Turns a run-time ID into a compile-time type: with_schema_type calls the generic lambda with a
// tag, and the lambda keeps the address of that type's transcoder. The public functions below
// differ only in the Source and Target they pass in.
kivo::Result<Bytes, Error> transcode_by_id(SchemaId id, SchemaTypes types, const Source& from, Target to) {
  // The empty lambda is there because only the yes or no answer counts: under Payload, an ID
  // without a payload type is refused before the general lookup.
  if (types == SchemaTypes::Payload && !with_payload_type(id, [](auto) {})) return kivo::err(Error{});
  // Stays null if the lambda is not called for this ID, which the check below turns into an error
  // instead of a call through a null pointer.
  Transcoder f = nullptr;
  with_schema_type(id, [&](auto tag) { f = &transcode<typename decltype(tag)::type>; });
  if (!f) return kivo::err(Error{});
  return f(from, to);
}

// Refers to the caller's characters without copying them, so the text has to outlive the transcode
// call.
Source json_source(std::string_view text) {
  return {false, DataFormat::Json, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
}

}  // namespace

kivo::Result<std::string, SchemaCodecError> bytes_to_json_text(SchemaId id, DataFormat format,
                                                               std::span<const std::uint8_t> bytes, SchemaTypes types) {
  const auto json = KIVO_TRY(transcode_by_id(id, types, Source{false, format, bytes}, Target{false, DataFormat::Json}));
  return std::string(json.begin(), json.end());
}

kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> json_text_to_bytes(SchemaId id, DataFormat format,
                                                                             std::string_view json_text,
                                                                             SchemaTypes types) {
  return transcode_by_id(id, types, json_source(json_text), Target{false, format});
}

kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> json_text_to_postcard(SchemaId id, std::string_view json_text,
                                                                                SchemaTypes types) {
  // The true flag sets this target apart from json_text_to_bytes with DataFormat::Postcard, which
  // passes false.
  return transcode_by_id(id, types, json_source(json_text), Target{true, DataFormat::Postcard});
}

kivo::Result<kivo::Unit, SchemaCodecError> check_bytes(SchemaId id, DataFormat format,
                                                       std::span<const std::uint8_t> bytes, SchemaTypes types) {
  Target check{};
  // The transcoder's output is dropped here; success or the error is the whole answer.
  check.check_only = true;
  KIVO_TRY(transcode_by_id(id, types, Source{false, format, bytes}, check));
  return kivo::Unit{};
}

kivo::Result<std::vector<std::uint8_t>, SchemaCodecError> default_value_bytes(SchemaId id, DataFormat format,
                                                                              SchemaTypes types) {
  // No input bytes are supplied; the true flag stands in for them, and `format` applies to the
  // output alone.
  return transcode_by_id(id, types, Source{true, DataFormat::Postcard, {}}, Target{false, format});
}

}  // namespace kivo_core::codec
