/*
 * Turns postcard payloads into C records in two steps: decode_payload makes the catalogue message,
 * then build_record converts it into the record. The array mode decides lifetime: decode_and_call
 * borrows from the message and frees after the callback returns, while decode_record makes owned
 * arrays that free_record releases later. Freeing walks the same catalogue definitions and must
 * use the mode the record was built with. Records are zeroed before either step, so that a walk
 * over a half-built one reads no stray pointers.
 */
#include "records/decoders.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "frame/last_error.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "records/convert.hpp"

namespace kivo_sdk_c::records {

namespace {

template <class Rec>
struct MessageOf;
#define KIVO_TYPED_RECORD(Rec, Msg, module) \
  template <>                               \
  struct MessageOf<Rec> {                   \
    using type = sc::Msg;                   \
  };
#include "records/typed_records.def"
#undef KIVO_TYPED_RECORD

template <class Rec>
using Message = typename MessageOf<Rec>::type;

// Frees the record's array of the message vector type V in mode A.
template <Arrays A, class V, class E>
void free_field_array(E*& data, std::size_t& len) noexcept {
  free_array<A, E, typename V::value_type>(data, len);
}

// One specialisation per catalogue message, each still a template over the C record, since the two
// field sets can differ.
template <class Rec, class Msg>
struct FreeWalk;

// Opens the struct and its run function, and KIVO_END closes both; between them each KIVO_FIELD of
// the definition adds one statement to the body.
#define KIVO_FREE_HEAD_(T)      \
  template <class Rec>          \
  struct FreeWalk<Rec, sc::T> { \
    using Msg = sc::T;          \
    template <Arrays A>         \
    static void run([[maybe_unused]] Rec& out) noexcept {
#define KIVO_RECORD(T, m, id, doc) KIVO_FREE_HEAD_(T)
#define KIVO_NESTED(T, m, doc) KIVO_FREE_HEAD_(T)
#define KIVO_HANDWRITE(T, m, id, doc) KIVO_FREE_HEAD_(T)
// A field counts as an array when the record has a matching `name_len` member. The test depends on
// Rec, so for a scalar field it is false and the statement is dropped instead of failing to
// compile.
#define KIVO_FIELD(name, doc, ...) \
  if constexpr (requires { out.name##_len; }) free_field_array<A, decltype(Msg::name)>(out.name, out.name##_len);
#define KIVO_END(T) \
  }                 \
  }                 \
  ;
#define KIVO_END_EXTRA(T, ...) KIVO_END(T)
#include "kivo_core/schemas/all_records.def"
#include "kivo_core/schemas/record_macros_undef.inc"
#undef KIVO_FREE_HEAD_

enum class Outcome { Ok, NullBytes, Undecodable, NoMemory };

template <class Rec>
using Decoded = kivo::Result<Message<Rec>, kivo_core::codec::PostcardError>;

// The payload as its catalogue message; `outcome` tells why not (the last
// error is set then).
template <class Rec>
Decoded<Rec> decode_payload(const std::uint8_t* bytes, std::size_t len, Outcome& outcome) noexcept {
  try {
    // NULL with length 0 passes this test and is decoded as an empty span.
    if (bytes == nullptr && len > 0) {
      outcome = Outcome::NullBytes;
      set_last_error(fmt::format("{}: NULL bytes with non-zero len", TypedRecord<Rec>::kDecoder));
      return kivo::err(kivo_core::codec::PostcardError{});
    }
    auto decoded = kivo_core::codec::decode_postcard<Message<Rec>>(std::span<const std::uint8_t>(bytes, len));
    if (!decoded) {
      outcome = Outcome::Undecodable;
      set_last_error(fmt::format("{}: postcard error: {}", TypedRecord<Rec>::kDecoder,
                                 kivo_core::codec::to_string(decoded.error())));
    }
    return decoded;
  } catch (...) {
    // Only allocation can fail here.
    outcome = Outcome::NoMemory;
    // The bare decoder name is used without formatting, as building a string could throw again,
    // and a throw leaving this noexcept function would end the process.
    const auto name = TypedRecord<Rec>::kDecoder;
    set_last_error_str(name.data(), name.size());
    return kivo::err(kivo_core::codec::PostcardError{});
  }
}

// Builds `out` from the decoded message, its arrays made in mode A (borrowed
// ones point into `msg`, which must outlive `out`).
template <Arrays A, class Rec>
Outcome build_record(const Message<Rec>& msg, Rec& out) noexcept {
  // `out` must arrive zeroed: when convert throws midway, the walk below also visits fields that
  // were not yet filled.
  try {
    convert<A>(out, msg);
    return Outcome::Ok;
  } catch (...) {
    // Only allocation can fail here.
    FreeWalk<Rec, Message<Rec>>::template run<A>(out);
    const auto name = TypedRecord<Rec>::kDecoder;
    set_last_error_str(name.data(), name.size());
    return Outcome::NoMemory;
  }
}

}  // namespace

template <class Rec>
void free_record(Rec& rec) noexcept {
  FreeWalk<Rec, Message<Rec>>::template run<Arrays::Owned>(rec);
}

template <class Rec>
bool decode_record(const std::uint8_t* bytes, std::size_t len, Rec& out) noexcept {
  std::memset(&out, 0, sizeof out);
  Outcome outcome = Outcome::Ok;
  const Decoded<Rec> msg = decode_payload<Rec>(bytes, len, outcome);
  // The && keeps value() from being called on a failed decode. Owned arrays are needed because
  // `msg` dies on return while `out` lives on.
  return outcome == Outcome::Ok && build_record<Arrays::Owned>(msg.value(), out) == Outcome::Ok;
}

template <class Rec>
void decode_and_call(std::uint8_t status, const std::uint8_t* bytes, std::size_t len,
                     typename TypedRecord<Rec>::Callback cb, void* user_data) {
  // Without a callback nothing is decoded, so a bad payload leaves no last error either.
  if (cb == nullptr) return;
  if (status != KIVO_SUB_MESSAGE) {
    cb(status, nullptr, user_data);
    return;
  }
  // The record lives on this stack frame, its number arrays in the decoded
  // message's own vectors: one decode, no copy of the elements.
  Rec rec;
  std::memset(&rec, 0, sizeof rec);
  Outcome outcome = Outcome::Ok;
  // Declared before `release`, so it is destroyed after it: the walk runs while the borrowed
  // storage still exists.
  Decoded<Rec> msg = decode_payload<Rec>(bytes, len, outcome);  // the arrays' storage; not const
  if (outcome == Outcome::Ok) outcome = build_record<Arrays::Borrowed>(msg.value(), rec);
  if (outcome != Outcome::Ok) {
    cb(KIVO_SUB_ERROR, nullptr, user_data);
    return;
  }
  // Set up only after a successful build, because build_record has already freed the arrays when
  // it fails. As a destructor it also runs when the callback throws.
  struct Release {
    Rec& rec;
    ~Release() { FreeWalk<Rec, Message<Rec>>::template run<Arrays::Borrowed>(rec); }
  } release{rec};
  // `rec` and its arrays end with this call, so a callback that needs the data later must copy it.
  cb(KIVO_SUB_MESSAGE, &rec, user_data);
}

// These instantiations are what the extern template declarations in the header link to; a record
// added to the list gets them from here.
#define KIVO_TYPED_RECORD(Rec, Msg, module)                                                                      \
  template void decode_and_call<Rec>(std::uint8_t, const std::uint8_t*, std::size_t, TypedRecord<Rec>::Callback, \
                                     void*);                                                                     \
  template bool decode_record<Rec>(const std::uint8_t*, std::size_t, Rec&) noexcept;                             \
  template void free_record<Rec>(Rec&) noexcept;
#include "records/typed_records.def"
#undef KIVO_TYPED_RECORD

}  // namespace kivo_sdk_c::records
