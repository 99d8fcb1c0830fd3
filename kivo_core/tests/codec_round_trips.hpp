// Seeded round trips of one type through each codec, and the table that finds
// them by schema ID. The checks of the catalogue's records are compiled in one
// unit per catalogue file (round_trips.cpp.in), those of the scalars, String
// and vectors in round_trips_scalars_test.cpp; each unit adds its entries to
// the table before main runs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_testing/core/codec_test_util.hpp"

namespace kivo_core::codec::testing {

// 40 random values of T (any bit pattern of floats): encode, decode, encode
// again gives the same bytes, bit for bit, NaN payloads included; cutting off
// the last byte always fails at the end of the input.
template <class T>
void postcard_round_trips(RandomValues& gen) {
  for (int i = 0; i < 40; ++i) {
    T v{};
    gen.fill(v);
    const auto bytes = encode_postcard(v);
    ASSERT_EQ(bytes.size(), postcard_size(v));
    auto back = decode_postcard<T>(bytes);
    ASSERT_TRUE(back.ok()) << schemas::type_notation<T>() << " " << to_hex(bytes);
    ASSERT_EQ(encode_postcard(*back), bytes) << schemas::type_notation<T>();
    if (!bytes.empty()) {
      auto cut = decode_postcard<T>(std::span(bytes).first(bytes.size() - 1));
      ASSERT_FALSE(cut.ok());
      EXPECT_EQ(cut.error(), PostcardError::DeserializeUnexpectedEnd) << schemas::type_notation<T>();
    }
  }
}

// 40 random values of T with finite floats: the JSON text reads back to the
// same value and writes the same text again.
template <class T>
void json_round_trips(RandomValues& gen) {
  for (int i = 0; i < 40; ++i) {
    T v{};
    gen.fill(v);
    const std::string text = encode_json(v);
    auto back = decode_json<T>(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
    ASSERT_EQ(*back, v) << text;
    ASSERT_EQ(encode_json(*back), text);
  }
}

struct RoundTrips {
  SchemaId id = 0;
  void (*postcard)(RandomValues&) = nullptr;
  void (*json)(RandomValues&) = nullptr;
};

// The round trips of an assigned schema ID's type, or null when no unit
// added them.
const RoundTrips* round_trips_of(SchemaId id);

// Adds the round trips of each type (each with a schema ID); returns true.
bool add_round_trips(std::initializer_list<RoundTrips> entries);

template <class T>
RoundTrips round_trips_entry() {
  return {schema_id_of<T>, &postcard_round_trips<T>, &json_round_trips<T>};
}

}  // namespace kivo_core::codec::testing
