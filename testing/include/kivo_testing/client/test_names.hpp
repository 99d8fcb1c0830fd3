// The short names that the device-client tests share; a test file brings them
// in with `using namespace kivo_client::testing::names;`.
#pragma once

#include <chrono>

#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::testing::names {

using namespace std::chrono_literals;
using kivo::log::Level;
namespace proto = kivo_core::proto;
namespace msg = kivo_core::proto::msg;
namespace rt = kivo::rt;

}  // namespace kivo_client::testing::names
