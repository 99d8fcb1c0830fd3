// The texts of the JSON codec's face that neither the writer nor the reader
// owns: a float's text on its own and a reading error's text.
#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec {

std::string float_text(float v) {
  char buf[kMaxFloatText];
  return std::string(buf, format_f32(buf, v));
}

std::string float_text(double v) {
  char buf[kMaxFloatText];
  return std::string(buf, format_f64(buf, v));
}

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace kivo_core::codec
