// The table of round trips by schema ID, and its entries for the scalars,
// String and vectors.
#include "codec_round_trips.hpp"

#include <map>

namespace kivo_core::codec::testing {
namespace {

std::map<SchemaId, RoundTrips>& table() {
  static std::map<SchemaId, RoundTrips> t;
  return t;
}

#define KIVO_ROUND_TRIPS_SCALAR_(id, T, name) round_trips_entry<T>(),
[[maybe_unused]] const bool kScalars = add_round_trips({KIVO_SCALAR_IDS(KIVO_ROUND_TRIPS_SCALAR_)});
#undef KIVO_ROUND_TRIPS_SCALAR_

}  // namespace

const RoundTrips* round_trips_of(SchemaId id) {
  const auto it = table().find(id);
  return it == table().end() ? nullptr : &it->second;
}

bool add_round_trips(std::initializer_list<RoundTrips> entries) {
  for (const auto& e : entries) table().emplace(e.id, e);
  return true;
}

}  // namespace kivo_core::codec::testing
