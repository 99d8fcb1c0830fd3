#include "kivo_client/backend/hand_backend.hpp"

namespace kivo_client {

// The interface's key function: its vtable is emitted here alone, not in
// every unit of the driver that implements it.
NativeHandBackend::~NativeHandBackend() = default;

}  // namespace kivo_client
