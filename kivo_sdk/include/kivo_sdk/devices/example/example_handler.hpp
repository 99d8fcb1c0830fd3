// The example device (device_class::kExample): its one virtual topic, "example",
// is computed from the device's stream "test_sub". For every message on
// "test_sub" the handler emits an ExampleOutput (schema 0x9001, postcard)
// whose text reports the size of what arrived. Log target
// "kivo_sdk::devices::example".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::devices::example {

inline constexpr std::string_view kExampleTarget = log_target::kExampleTarget;
inline constexpr std::string_view kExamplePath = "example";
inline constexpr std::string_view kExampleInput = "test_sub";
inline constexpr std::size_t kExampleOutputCapacity = 16;

// "EXAMPLE: received {n} bytes".
std::string example_message(std::size_t payload_size);

// The handler of "example": creates the output channel, starts the task on
// `runtime` and returns the output's receiver. The parameter store and the
// static inputs are not used. Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> example_handler_create(
    kivo_client::stream::StreamReceiver input, params::SdkParamStore::Ptr store,
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> static_inputs, const kivo::rt::Handle& runtime);

// Ends when the input closes, or when an output finds no receiver left.
kivo::rt::Task<void> example_handler_task(kivo_client::stream::StreamReceiver input,
                                          kivo_client::stream::StreamSender output);

}  // namespace kivo_sdk::devices::example
