// Errors of the messaging layer: a text, as the layer's own failures are
// reported to users inside the callers' messages.
#pragma once

#include <string>

#include "kivo_core/result.hpp"

namespace kivo::zenoh {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = kivo::Result<T, Error>;
using kivo::Unit;

// `return make_error("session closed");`
Err<Error> make_error(std::string message);

}  // namespace kivo::zenoh
