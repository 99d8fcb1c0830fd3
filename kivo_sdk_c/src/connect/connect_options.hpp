// How the connect family reads the host's connection options, for the tests.
#pragma once

#include "kivo_sdk/manager/connect_target.hpp"
#include "kivo_sdk_c/connect.h"

namespace kivo_sdk_c {

// The SDK's options from the C record: the per-attempt time and the retries
// capped at 65535, the bridge switch, the time-sync interval when
// auto_time_sync is set (any non-zero byte) and none otherwise; heartbeat and
// attach-only stay at the SDK's values.
kivo_sdk::manager::ConnectOptions sdk_connect_options(const KivoConnectOptions& c);

}  // namespace kivo_sdk_c
