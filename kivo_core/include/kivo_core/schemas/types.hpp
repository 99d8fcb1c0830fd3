// Field types of the message records, named as the catalogue writes them
// (u8 ... f64, String, Vec<T>, Arr<T, N> for [T; N], Option<T>), and the
// description every record carries: its schema ID, names and field list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kivo_core {

using SchemaId = std::uint16_t;

namespace schemas {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using f32 = float;
using f64 = double;
using String = std::string;
template <class T>
using Vec = std::vector<T>;
template <class T, std::size_t N>
using Arr = std::array<T, N>;
template <class T>
using Option = std::optional<T>;

// One field of a record: its name (also its key in JSON and TOML), its
// description (empty for most fields) and its type in catalogue notation.
struct FieldInfo {
  std::string_view name;
  std::string_view description;
  std::string (*notation)();
};

// Specialised for every record type. Members:
//   kSchemaId (0 for records that only occur nested), kName, kModule,
//   kQualifiedName, kSchemaName, kDescription, kFields (array of FieldInfo),
//   kPayload (typed operations exist for it),
//   visit(record, f): calls f(const FieldInfo&, member&) for every field in
//   declaration order (record may be const).
template <class T>
struct RecordTraits;

template <class T>
concept Record = requires {
  RecordTraits<T>::kFields;
};

template <class T>
struct IsVec : std::false_type {};
template <class T>
struct IsVec<std::vector<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct IsArr : std::false_type {};
template <class T, std::size_t N>
struct IsArr<std::array<T, N>> : std::true_type {
  using elem = T;
  static constexpr std::size_t size = N;
};
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {
  using elem = T;
};

// Name of a scalar type in catalogue notation; empty for non-scalars.
template <class T>
constexpr std::string_view scalar_name() {
  if constexpr (std::is_same_v<T, u8>) return "u8";
  else if constexpr (std::is_same_v<T, u16>) return "u16";
  else if constexpr (std::is_same_v<T, u32>) return "u32";
  else if constexpr (std::is_same_v<T, u64>) return "u64";
  else if constexpr (std::is_same_v<T, i8>) return "i8";
  else if constexpr (std::is_same_v<T, i16>) return "i16";
  else if constexpr (std::is_same_v<T, i32>) return "i32";
  else if constexpr (std::is_same_v<T, i64>) return "i64";
  else if constexpr (std::is_same_v<T, f32>) return "f32";
  else if constexpr (std::is_same_v<T, f64>) return "f64";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, String>) return "String";
  else return {};
}

// Field kinds defined outside this header (bounded texts and lists,
// enumerations) give their notation by specialising KindNotation<T> with a
// static `std::string text()`.
template <class T>
struct KindNotation {};

// Type notation of any field type: "u8", "Vec<f32>", "[f64; 9]",
// "Option<u32>", "Quaternion<f32>" or a record's bare name.
template <class T>
std::string type_notation() {
  if constexpr (!scalar_name<T>().empty()) {
    return std::string(scalar_name<T>());
  } else if constexpr (IsVec<T>::value) {
    return "Vec<" + type_notation<typename IsVec<T>::elem>() + ">";
  } else if constexpr (IsArr<T>::value) {
    return "[" + type_notation<typename IsArr<T>::elem>() + "; " + std::to_string(IsArr<T>::size) + "]";
  } else if constexpr (IsOpt<T>::value) {
    return "Option<" + type_notation<typename IsOpt<T>::elem>() + ">";
  } else if constexpr (requires { KindNotation<T>::text(); }) {
    return KindNotation<T>::text();
  } else {
    return std::string(RecordTraits<T>::kNotation);
  }
}

}  // namespace schemas
}  // namespace kivo_core
