// Schema IDs: the 16-bit type tag of every payload, the ID-to-name table and
// the dispatch from an ID to its C++ type.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "kivo_core/schemas/records.hpp"

namespace kivo_core {

// Schema ID, names and payload status of every type that has an ID: the
// records (through RecordTraits) and the scalars, String and vectors below.
template <class T>
struct SchemaTypeInfo;

template <schemas::Record T>
struct SchemaTypeInfo<T> {
  static constexpr SchemaId kSchemaId = schemas::RecordTraits<T>::kSchemaId;
  static constexpr std::string_view kName = schemas::RecordTraits<T>::kName;
  static constexpr std::string_view kQualifiedName = schemas::RecordTraits<T>::kQualifiedName;
  static constexpr bool kPayload = schemas::RecordTraits<T>::kPayload;
};

#define KIVO_SCALAR_IDS(X)                        \
  X(0x1, schemas::u8, "u8")                       \
  X(0x2, schemas::u16, "u16")                     \
  X(0x3, schemas::u32, "u32")                     \
  X(0x4, schemas::u64, "u64")                     \
  X(0x5, schemas::i8, "i8")                       \
  X(0x6, schemas::i16, "i16")                     \
  X(0x7, schemas::i32, "i32")                     \
  X(0x8, schemas::i64, "i64")                     \
  X(0x9, schemas::f32, "f32")                     \
  X(0xa, schemas::f64, "f64")                     \
  X(0xb, bool, "bool")                            \
  X(0xc, schemas::String, "String")               \
  X(0x11, schemas::Vec<schemas::u8>, "Vec<u8>")   \
  X(0x12, schemas::Vec<schemas::u16>, "Vec<u16>") \
  X(0x13, schemas::Vec<schemas::i16>, "Vec<i16>") \
  X(0x14, schemas::Vec<schemas::f32>, "Vec<f32>") \
  X(0x15, schemas::Vec<schemas::f64>, "Vec<f64>")

#define KIVO_SCALAR_INFO(id, T, name)                        \
  template <>                                                \
  struct SchemaTypeInfo<T> {                                 \
    static constexpr SchemaId kSchemaId = id;                \
    static constexpr std::string_view kName = name;          \
    static constexpr std::string_view kQualifiedName = name; \
    static constexpr bool kPayload = true;                   \
  };
KIVO_SCALAR_IDS(KIVO_SCALAR_INFO)
#undef KIVO_SCALAR_INFO

template <class T>
inline constexpr SchemaId schema_id_of = SchemaTypeInfo<T>::kSchemaId;

namespace detail {
template <bool PayloadOnly, class F>
constexpr bool dispatch_schema(SchemaId id, F&& f) {
  switch (id) {
#define KIVO_SCALAR_CASE(id, T, name) \
  case id: f(std::type_identity<T>{}); return true;
    KIVO_SCALAR_IDS(KIVO_SCALAR_CASE)
#undef KIVO_SCALAR_CASE
#define KIVO_RECORD(T, m, id, doc)       \
  case id:                               \
    f(std::type_identity<schemas::T>{}); \
    return true;
#define KIVO_NESTED(T, m, doc)
#define KIVO_HANDWRITE(T, m, id, doc)      \
  case id:                                 \
    if constexpr (PayloadOnly) {           \
      return false;                        \
    } else {                               \
      f(std::type_identity<schemas::T>{}); \
      return true;                         \
    }
#define KIVO_FIELD(name, doc, ...)
#define KIVO_END(T)
#define KIVO_END_EXTRA(T, ...)
#include "kivo_core/schemas/all_records.def"
#include "kivo_core/schemas/record_macros_undef.inc"
    default: return false;
  }
}
}  // namespace detail

// Calls f(std::type_identity<T>{}) with the type of an assigned schema ID
// (all 122, including the three hand-written records); returns false, without
// calling f, for 0 and unassigned IDs.
template <class F>
constexpr bool with_schema_type(SchemaId id, F&& f) {
  return detail::dispatch_schema<false>(id, f);
}

// The same for the 119 payload types, the types that typed subscribe, observe
// and record operations exist for.
template <class F>
constexpr bool with_payload_type(SchemaId id, F&& f) {
  return detail::dispatch_schema<true>(id, f);
}

// "INVALID" for 0, the type name of an assigned ID, "Unknown" otherwise.
std::string_view schema_type_name(SchemaId id) noexcept;

// Qualified name of an assigned ID's type (the type name for scalars, String
// and vectors); empty for others.
std::string_view schema_qualified_name(SchemaId id) noexcept;

// All assigned IDs in ascending order (122 of them).
std::span<const SchemaId> assigned_schema_ids() noexcept;

}  // namespace kivo_core
