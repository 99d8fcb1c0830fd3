// Helpers of the device-client tests.
#pragma once

#include "kivo_testing/hex.hpp"

namespace kivo_client::testing {

using kivo_testing::hex;

}  // namespace kivo_client::testing
