#include "kivo_client/transport/transport.hpp"

namespace kivo_client::transport {

// The interfaces' key functions: each vtable is emitted here alone, whichever
// link (USB serial, UDP, a test's) implements it.
ThreadReading::~ThreadReading() = default;
Transport::~Transport() = default;

}  // namespace kivo_client::transport
