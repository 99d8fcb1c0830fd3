/*
 * Converts a float to the double read from its shortest decimal text, so 0.1f gives 0.1 instead of
 * 0.10000000149.
 */
#include "kivo_core/codec/json_value.hpp"

#include <charconv>

#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec {

double f32_as_decimal(float v) noexcept {
  // format_f32 writes these as null, which from_chars could not read back.
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[kMaxFloatText];
  const std::size_t n = format_f32(buf, v);
  double d = 0;
  std::from_chars(buf, buf + n, d);
  return d;
}

}  // namespace kivo_core::codec
