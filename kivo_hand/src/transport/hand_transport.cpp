#include "kivo_hand/transport/hand_transport.hpp"

namespace kivo_hand {

// The interface's key function: its vtable is emitted here alone.
HandTransport::~HandTransport() = default;

}  // namespace kivo_hand
