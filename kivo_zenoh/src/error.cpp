/*
 * Wraps a message as the error that Result-returning functions hand back.
 */
#include "kivo_zenoh/error.hpp"

#include <utility>

namespace kivo::zenoh {

Err<Error> make_error(std::string message) { return Err<Error>{Error{std::move(message)}}; }

}  // namespace kivo::zenoh
