/*
 * Holds a fixed table that pairs topic paths with stream paths. Both joint topics point to
 * realtime_stream, the stream they are computed from, while the other rows name themselves.
 */
#include "kivo_sdk/devices/kivo_hand_2/rate_entry_points.hpp"

#include <array>

namespace kivo_sdk::devices::kivo_hand_2 {

namespace {

constexpr std::array<hub::RateEntryPoint, 8> kEntryPoints{{
    {"fingertip/index/data", "fingertip/index/data"},
    {"fingertip/middle/data", "fingertip/middle/data"},
    {"fingertip/pinky/data", "fingertip/pinky/data"},
    {"fingertip/ring/data", "fingertip/ring/data"},
    {"fingertip/thumb/data", "fingertip/thumb/data"},
    {"imu", "imu"},
    {"joint_diagnostics", "realtime_stream"},
    {"joint_states", "realtime_stream"},
}};

}  // namespace

hub::RateEntryPoints hand2_rate_entry_points() { return kEntryPoints; }

}  // namespace kivo_sdk::devices::kivo_hand_2
