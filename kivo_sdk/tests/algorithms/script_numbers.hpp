// The numbers of a reference script's JSON cases and of the results written
// back, where "nan", "inf" and "-inf" stand for the values JSON cannot hold.
#pragma once

#include <kivo_testing/script_cases.hpp>

namespace kivo_sdk::testing {

using kivo_testing::script_json;
using kivo_testing::script_number;

}  // namespace kivo_sdk::testing
