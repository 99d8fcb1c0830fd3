// Compact binary (postcard) form of the bounded kinds and of enumerations
// without data:
//
//   BoundedString<N>  as String; a text longer than N bytes does not decode
//   BoundedVec<T, N>  as Vec<T>; a count above N does not decode
//   enumeration       its variant index as a u32 varint; an index at or above
//                     EnumVariants<E>::kCount does not decode
#pragma once

#include <type_traits>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/bounded.hpp"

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

}  // namespace kivo_core::codec
