/*
 * Supplies the hub with the glove's fixed table of rate entry points. Each name is paired with
 * itself except emf_poses, which is paired with emf_raw_data, the topic it is computed from.
 */
#include "kivo_sdk/devices/kivo_glove/rate_entry_points.hpp"

#include <array>

namespace kivo_sdk::devices::kivo_glove {

namespace {

constexpr std::array<hub::RateEntryPoint, 9> kEntryPoints{{
    {"emf_poses", "emf_raw_data"},
    {"imu_raw/index", "imu_raw/index"},
    {"imu_raw/middle", "imu_raw/middle"},
    {"imu_raw/palm", "imu_raw/palm"},
    {"imu_raw/pinky", "imu_raw/pinky"},
    {"imu_raw/ring", "imu_raw/ring"},
    {"imu_raw/thumb", "imu_raw/thumb"},
    {"tactile", "tactile"},
    {"tactile_zones", "tactile_zones"},
}};

}  // namespace

hub::RateEntryPoints glove_rate_entry_points() { return kEntryPoints; }

}  // namespace kivo_sdk::devices::kivo_glove
