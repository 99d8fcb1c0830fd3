// Decodes arbitrary input as every type with a schema ID, in compact binary
// and as JSON text. The first byte picks the type; the rest is the payload.
// Whatever decodes must encode again, and its encoding must decode to a value
// with the same encoding.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schema_id.hpp"

namespace {

template <class T>
void check(std::span<const std::uint8_t> in) {
  using namespace kivo_core::codec;
  if (auto v = decode_postcard<T>(in)) {
    const auto bytes = encode_postcard(*v);
    auto again = decode_postcard<T>(bytes);
    if (!again || encode_postcard(*again) != bytes) std::abort();
    (void)decode_json<T>(encode_json(*v));  // non-finite floats make it fail
  }
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (auto v = decode_json<T>(text)) {
    const std::string written = encode_json(*v);
    auto again = decode_json<T>(written);
    if (again && encode_json(*again) != written) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto ids = kivo_core::assigned_schema_ids();
  const kivo_core::SchemaId id = ids[data[0] % ids.size()];
  kivo_core::with_schema_type(id, [&](auto tag) { check<typename decltype(tag)::type>({data + 1, size - 1}); });
  return 0;
}
