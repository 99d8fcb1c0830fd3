// Field kinds as the codecs see them, and the texts with which the readers
// say what they expected. Shared by the postcard, JSON and TOML codecs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "kivo_core/schemas/records.hpp"
#include "kivo_core/text/utf8.hpp"

namespace kivo_core::codec {

namespace sc = kivo_core::schemas;

template <class T>
inline constexpr bool is_unsigned_kind_v =
    std::is_same_v<T, sc::u8> || std::is_same_v<T, sc::u16> || std::is_same_v<T, sc::u32> || std::is_same_v<T, sc::u64>;
template <class T>
inline constexpr bool is_signed_kind_v =
    std::is_same_v<T, sc::i8> || std::is_same_v<T, sc::i16> || std::is_same_v<T, sc::i32> || std::is_same_v<T, sc::i64>;
template <class T>
inline constexpr bool is_float_kind_v = std::is_same_v<T, sc::f32> || std::is_same_v<T, sc::f64>;

// Element types whose compact binary form is their in-memory bytes on this
// host: vectors and arrays of them are copied in one piece.
template <class T>
inline constexpr bool is_raw_copy_v = std::is_same_v<T, sc::u8> || std::is_same_v<T, sc::i8> ||
                                      (std::endian::native == std::endian::little && is_float_kind_v<T>);

using kivo_core::text::valid_utf8;

// What a reader expected, kept as parts so that the text is only built when
// an error is reported.
struct Expect {
  enum class Kind : std::uint8_t {
    Text,          // `text` as it stands: "u8", "a string", "a sequence"
    Struct,        // "struct <name>"
    StructFields,  // "struct <name> with <n> element(s)"
    Array,         // "an array of length <n>"
  };
  Kind kind = Kind::Text;
  std::string_view text;
  std::size_t n = 0;

  std::string str() const;
};

inline constexpr Expect kExpectSequence{Expect::Kind::Text, "a sequence", 0};

template <class T>
constexpr Expect scalar_expect() {
  if constexpr (std::is_same_v<T, bool>) return {Expect::Kind::Text, "a boolean", 0};
  else if constexpr (std::is_same_v<T, sc::String>) return {Expect::Kind::Text, "a string", 0};
  else return {Expect::Kind::Text, sc::scalar_name<T>(), 0};
}

template <sc::Record T>
constexpr Expect struct_expect() {
  return {Expect::Kind::Struct, sc::RecordTraits<T>::kName, 0};
}

template <sc::Record T>
constexpr Expect positional_expect() {
  return {Expect::Kind::StructFields, sc::RecordTraits<T>::kName, sc::field_count_v<T>};
}

constexpr Expect array_expect(std::size_t n) { return {Expect::Kind::Array, {}, n}; }

// Field index of a key text: the first field whose name equals `key` byte for
// byte, or the field count (the ignore index) when none does.
template <sc::Record T>
constexpr std::size_t field_index(std::string_view key) noexcept {
  const auto& fields = sc::RecordTraits<T>::kFields;
  std::size_t i = 0;
  for (; i < std::size(fields); ++i) {
    if (fields[i].name == key) break;
  }
  return i;
}

}  // namespace kivo_core::codec
