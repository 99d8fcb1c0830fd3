// JSON value trees (nlohmann::json or nlohmann::ordered_json) built from any
// record or scalar: telemetry payloads and the scalar values of executor
// parameters and diagnostic metrics.
#pragma once

#include <cmath>

#include <nlohmann/json.hpp>

#include "kivo_core/codec/kinds.hpp"

namespace kivo_core::codec {

// The double whose shortest text is the float's shortest text (0.1f gives
// 0.1), so that the tree prints a float32 at its own precision.
double f32_as_decimal(float v) noexcept;

// A record becomes an object of its keys and values, a vector or array an
// array, a text a string, an empty optional null; integers keep their sign
// and width, and NaN and infinities become null.
template <class Json = nlohmann::json, class T>
Json to_json_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (is_unsigned_kind_v<T>) {
    return Json(static_cast<std::uint64_t>(v));
  } else if constexpr (is_signed_kind_v<T>) {
    return Json(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, sc::f32>) {
    return std::isfinite(v) ? Json(f32_as_decimal(v)) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, sc::f64>) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, sc::String>) {
    return Json(v);
  } else if constexpr (sc::IsVec<T>::value || sc::IsArr<T>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(to_json_value<Json, typename T::value_type>(e));
    return arr;
  } else if constexpr (sc::IsOpt<T>::value) {
    return v ? to_json_value<Json>(*v) : Json(nullptr);
  } else {
    static_assert(sc::Record<T>, "no JSON value form for this type");
    Json obj = Json::object();
    sc::RecordTraits<T>::visit(
        v, [&](const sc::FieldInfo& f, const auto& m) { obj[std::string(f.name)] = to_json_value<Json>(m); });
    return obj;
  }
}

}  // namespace kivo_core::codec
