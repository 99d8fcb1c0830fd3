// The second-generation hand's two topics computed from its realtime stream
// on the subscription hub: "joint_states" and "joint_diagnostics" (with the
// fault log of the joints' error codes). Each factory opens its output
// channel, starts its task on the hub's runtime and returns the receiver; a
// task ends when its input closes or no receiver of its output is left.
// Log target "kivo_sdk::devices::kivo_hand_2::handlers"; the device is named
// by its serial number, the parameter store's.
#pragma once

#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_hand_2::handlers {

inline constexpr std::string_view kHandlersTarget = log_target::kHand2HandlersTarget;
inline constexpr std::size_t kJointTopicCapacity = 256;

namespace joint_states {
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   kivo::rt::Handle runtime);
}  // namespace joint_states

namespace joint_diagnostics {
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   kivo::rt::Handle runtime);
}  // namespace joint_diagnostics

}  // namespace kivo_sdk::devices::kivo_hand_2::handlers
