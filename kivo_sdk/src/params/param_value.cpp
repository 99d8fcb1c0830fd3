/*
 * Packs a typed value into postcard bytes together with the schema id of its type, and unpacks it
 * again. The from_ functions go through make and the to_ functions through read, so both sides
 * take the id from the same schema_id_of<T>.
 */
#include "kivo_sdk/params/param_value.hpp"

#include <utility>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_sdk::params {
namespace {

template <class T>
ParamValue make(const T& v) {
  return ParamValue{kivo_core::codec::encode_postcard(v), kivo_core::schema_id_of<T>};
}

template <class T>
std::optional<T> read(const ParamValue& p) {
  // No conversion between types is tried: the bytes carry no type of their own, so a value with
  // another id is refused before decoding.
  if (p.schema_id != kivo_core::schema_id_of<T>) return std::nullopt;
  auto r = kivo_core::codec::decode_postcard<T>(p.bytes);
  // Bytes that do not decode also give nullopt, so a caller cannot tell this from a type mismatch.
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

ParamValue ParamValue::from_string(std::string v) { return make(v); }
ParamValue ParamValue::from_bool(bool v) { return make(v); }
ParamValue ParamValue::from_f64(double v) { return make(v); }
ParamValue ParamValue::from_f32(float v) { return make(v); }
ParamValue ParamValue::from_u32(std::uint32_t v) { return make(v); }

std::optional<std::string> ParamValue::to_string() const { return read<std::string>(*this); }
std::optional<bool> ParamValue::to_bool() const { return read<bool>(*this); }
std::optional<double> ParamValue::to_f64() const { return read<double>(*this); }
std::optional<float> ParamValue::to_f32() const { return read<float>(*this); }
std::optional<std::int32_t> ParamValue::to_i32() const { return read<std::int32_t>(*this); }
std::optional<std::uint32_t> ParamValue::to_u32() const { return read<std::uint32_t>(*this); }
std::optional<std::int64_t> ParamValue::to_i64() const { return read<std::int64_t>(*this); }

}  // namespace kivo_sdk::params
