// Called on the heartbeat task when the session is given up; it must not
// block for long.
#pragma once

#include <functional>
#include <memory>

#include "kivo_client/link_end.hpp"

namespace kivo_client::device {

using DisconnectNotifier = std::shared_ptr<const std::function<void(DisconnectReason)>>;

}  // namespace kivo_client::device
