// Message to C record: one conversion per catalogue type, generated from the
// catalogue's own declarations (the .def record lists), so a record's members
// are filled in the message's field order with no per-type code.
//
// For each field `f` of a message the generated conversion does, in this
// order of preference:
//   - the record has `f` and `f_len`: the vector becomes a heap array (the
//     element converted one by one, or copied whole when the element types
//     are the same number type) and its count; empty gives NULL and 0. A
//     conversion in Arrays::Borrowed points a same-number-type array at the
//     message's own elements instead (the record then lives no longer than
//     the message, as a typed callback's record does);
//   - the record has `f`: the value is converted into it (scalar, fixed
//     array, quaternion x/y/z/w, three-vector x/y/z, text into char[N], a
//     nested message into its nested record);
//   - neither: the field is a nested message whose fields are laid out flat
//     in the record itself (a pose's position and orientation).
// A conversion is a template over the record type, instantiated only for the
// records the C interface has.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/copy_out.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk_c::records {

namespace sc = kivo_core::schemas;

// How the record's arrays are made: each its own heap array, or, where the
// element types are the same number type, the message's elements themselves.
enum class Arrays { Owned, Borrowed };

template <Arrays A = Arrays::Owned, class Rec, class Msg>
void convert(Rec& out, const Msg& in);

template <class T>
concept Scalar = std::is_arithmetic_v<T>;

template <Scalar C, Scalar M>
void fill_field(C& out, const M& in) {
  out = static_cast<C>(in);
}

template <std::size_t N>
void fill_field(char (&out)[N], const std::string& in) {
  copy_text_field(out, in);
}

// A nested message into its nested record (defined below); declared here so
// that a fixed array of nested messages finds it.
template <class C, class M>
requires std::is_class_v<C> && sc::Record<M>
void fill_field(C& out, const M& in);

template <class C, std::size_t N, class M>
void fill_field(C (&out)[N], const std::array<M, N>& in) {
  for (std::size_t i = 0; i < N; ++i) fill_field(out[i], in[i]);
}

template <Scalar C, Scalar M>
void fill_field(C (&out)[4], const sc::Quaternion<M>& q) {
  out[0] = static_cast<C>(q.x);
  out[1] = static_cast<C>(q.y);
  out[2] = static_cast<C>(q.z);
  out[3] = static_cast<C>(q.w);
}

template <Scalar C, class V>
requires requires(const V& v) {
  v.x + v.y + v.z;
} &&(!requires(const V& v) { v.w; }) void fill_field(C (&out)[3], const V& v) {
  out[0] = static_cast<C>(v.x);
  out[1] = static_cast<C>(v.y);
  out[2] = static_cast<C>(v.z);
}

template <class C, class M>
requires std::is_class_v<C> && sc::Record<M>
void fill_field(C& out, const M& in) { convert(out, in); }

// Whether a record array of E may share the storage of a message vector of M.
template <class E, class M>
inline constexpr bool kSameNumbers = std::is_arithmetic_v<E> && !std::is_same_v<E, bool> && std::is_same_v<E, M>;

// Frees an array made by fill_array in mode A; NULL or 0 does nothing.
template <Arrays A = Arrays::Owned, class E, class M>
void free_array(E*& data, std::size_t& len) noexcept {
  if (!(A == Arrays::Borrowed && kSameNumbers<E, M>)) std::free(data);
  data = nullptr;
  len = 0;
}

// A vector as an array of exactly its length and its count; empty gives NULL
// and 0. Owned, the array is from the heap (released with free, so that
// pointer and count suffice); borrowed, a same-number-type array is the
// vector's own storage. Throws std::bad_alloc when memory runs out.
template <Arrays A = Arrays::Owned, class E, class M>
void fill_array(E*& data, std::size_t& len, const std::vector<M>& in) {
  data = nullptr;
  len = 0;
  if (in.empty()) return;
  static_assert(std::is_trivially_copyable_v<E>);
  if constexpr (kSameNumbers<E, M>) {
    if constexpr (A == Arrays::Borrowed) {
      // Read only by the callback; the record's member is not const in C.
      data = const_cast<E*>(in.data());
    } else {
      auto* p = static_cast<E*>(std::malloc(in.size() * sizeof(E)));
      if (p == nullptr) throw std::bad_alloc();
      std::memcpy(p, in.data(), in.size() * sizeof(E));
      data = p;
    }
  } else if constexpr (std::is_arithmetic_v<E>) {
    // Every element is written: no zero fill first.
    auto* p = static_cast<E*>(std::malloc(in.size() * sizeof(E)));
    if (p == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < in.size(); ++i) fill_field(p[i], in[i]);
    data = p;
  } else {
    // Element records start zeroed (their padding and unset text bytes).
    auto* p = static_cast<E*>(std::calloc(in.size(), sizeof(E)));
    if (p == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < in.size(); ++i) fill_field(p[i], in[i]);
    data = p;
  }
  len = in.size();
}

namespace detail {
template <class Rec, class Msg>
struct Convert;
}  // namespace detail

template <Arrays A, class Rec, class Msg>
void convert(Rec& out, const Msg& in) {
  detail::Convert<Rec, Msg>::template run<A>(out, in);
}

namespace detail {

// The generic conversion is declared for every catalogue type; the
// specialisations below, one per catalogue declaration, walk the fields.
#define KIVO_CONVERT_HEAD_(T)  \
  template <class Rec>         \
  struct Convert<Rec, sc::T> { \
    template <Arrays A>        \
    static void run([[maybe_unused]] Rec& out, [[maybe_unused]] const sc::T& in) {
#define KIVO_RECORD(T, m, id, doc) KIVO_CONVERT_HEAD_(T)
#define KIVO_NESTED(T, m, doc) KIVO_CONVERT_HEAD_(T)
#define KIVO_HANDWRITE(T, m, id, doc) KIVO_CONVERT_HEAD_(T)
#define KIVO_FIELD(name, doc, ...)                    \
  if constexpr (requires { out.name##_len; }) {       \
    fill_array<A>(out.name, out.name##_len, in.name); \
  } else if constexpr (requires { out.name; }) {      \
    fill_field(out.name, in.name);                    \
  } else {                                            \
    convert<A>(out, in.name);                         \
  }
#define KIVO_END(T) \
  }                 \
  }                 \
  ;
#define KIVO_END_EXTRA(T, ...) KIVO_END(T)
#include "kivo_core/schemas/all_records.def"
#include "kivo_core/schemas/record_macros_undef.inc"
#undef KIVO_CONVERT_HEAD_

}  // namespace detail

}  // namespace kivo_sdk_c::records
