// The lock that serialises the starts of all bridges of the process.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_rt/sync.hpp"

namespace kivo_client::bridge::detail {

const kivo::rt::Mutex<kivo::Unit>& bridge_start_lock();

}  // namespace kivo_client::bridge::detail
