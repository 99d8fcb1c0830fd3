#include "kivo_hand/frame/frame_sink.hpp"

namespace kivo_hand {

// The interface's key function: its vtable is emitted here alone.
FrameSink::~FrameSink() = default;

}  // namespace kivo_hand
