// The hand composite as the in-process back-end of a client device: each
// call goes to the composite; the publisher of a path keeps its own
// reference to it; the SDK's downcast finds the composite. Releasing the
// back-end (the client device going away) disconnects the hand.
#pragma once

#include <memory>

#include "kivo_client/backend/hand_backend.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"

namespace kivo_sdk::devices::kivo_hand {

std::unique_ptr<kivo_client::NativeHandBackend> composite_backend(std::shared_ptr<ZuveZaveComposite> composite);

}  // namespace kivo_sdk::devices::kivo_hand
