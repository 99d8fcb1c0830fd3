// The realtime controller handle of the first-generation hand: the hand's
// composite and one counted lease on the controller in its realtime slot.
#pragma once

#include <memory>

#include "frame/handle.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"
#include "kivo_sdk/devices/kivo_hand/realtime_lease.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {

struct HandRealtimeHold {
  HandRealtimeHold(std::shared_ptr<kivo_sdk::devices::kivo_hand::ZuveZaveComposite> c,
                   kivo_sdk::devices::kivo_hand::RealtimeLease l)
      : composite(std::move(c)), lease(std::move(l)) {}
  std::shared_ptr<kivo_sdk::devices::kivo_hand::ZuveZaveComposite> composite;
  // Empty once released: the handle no longer holds its controller.
  kivo_sdk::devices::kivo_hand::RealtimeLease lease;
};

}  // namespace kivo_sdk_c

struct ZuveZaveRealtimeController : kivo_sdk_c::HandleCell<kivo_sdk_c::HandRealtimeHold> {};
