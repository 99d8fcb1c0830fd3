/*
 * Words what a decoder expected for use in error texts, writing "1 element" in the singular and
 * other counts, 0 included, in the plural.
 */
#include "kivo_core/codec/kinds.hpp"

namespace kivo_core::codec {

std::string Expect::str() const {
  switch (kind) {
    case Kind::Text: return std::string(text);
    case Kind::Struct: return "struct " + std::string(text);
    case Kind::StructFields:
      return "struct " + std::string(text) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    case Kind::Array: return "an array of length " + std::to_string(n);
  }
  return std::string(text);
}

}  // namespace kivo_core::codec
