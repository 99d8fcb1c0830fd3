// The payload decoders of the typed callbacks: for each record of
// typed_records.def, postcard bytes -> catalogue message -> C record on the
// stack -> one typed call -> the record's arrays freed.
//
// The decoder never fails towards its caller. For a status other than 0 the
// typed callback gets that status and NULL. For status 0: NULL bytes with a
// non-zero length, or bytes that do not decode, give a typed call with status
// 3 and NULL, with the last error "{decoder}: NULL bytes with non-zero len" or
// "{decoder}: postcard error: {text}"; the next frame is decoded as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c::records {

// What is known of each typed record: its callback type and decoder name.
template <class Rec>
struct TypedRecord;

#define KIVO_TYPED_RECORD(Rec, Msg, module)                                \
  template <>                                                              \
  struct TypedRecord<Rec> {                                                \
    using Callback = Rec##Callback;                                        \
    static constexpr std::string_view kDecoder = "__kivo_decode_" #module; \
  };
#include "records/typed_records.def"
#undef KIVO_TYPED_RECORD

// Decodes and calls; defined once per record in decoders.cpp. Whatever the
// callback throws passes through, after the record's arrays are freed.
template <class Rec>
void decode_and_call(std::uint8_t status, const std::uint8_t* bytes, std::size_t len,
                     typename TypedRecord<Rec>::Callback cb, void* user_data);

#define KIVO_TYPED_RECORD(Rec, Msg, module)                                                 \
  extern template void decode_and_call<Rec>(std::uint8_t, const std::uint8_t*, std::size_t, \
                                            TypedRecord<Rec>::Callback, void*);
#include "records/typed_records.def"
#undef KIVO_TYPED_RECORD

// Converts one decoded payload into its record without calling anything
// (tests and benchmarks): the record is owned by the caller and released with
// free_record.
template <class Rec>
bool decode_record(const std::uint8_t* bytes, std::size_t len, Rec& out) noexcept;
template <class Rec>
void free_record(Rec& rec) noexcept;

#define KIVO_TYPED_RECORD(Rec, Msg, module)                                                 \
  extern template bool decode_record<Rec>(const std::uint8_t*, std::size_t, Rec&) noexcept; \
  extern template void free_record<Rec>(Rec&) noexcept;
#include "records/typed_records.def"
#undef KIVO_TYPED_RECORD

}  // namespace kivo_sdk_c::records
