// What a bundle demands of a tactile calibration run and its bags: a run is
// complete when its name is run_* (not *.partial) and it has a bag for each
// of the four motion steps; a bag keeps the layout training reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_sdk::bundle {

inline constexpr int kMotionSteps = 4;

// The frame count of a bag's bytes, or the first failure: "bag decode
// failed: {}" (the decoder's message), the layout checks ("bag schema {} !=
// {}", "bag tactile dims {}x{} != expected {}x{}", "bag t len {} != frames
// {}", "bag qpos len {} != frames*{} = {}", "bag pressure len {} != frames*{}
// = {}"), then the value checks of a calibration bag (its non-finite times
// and joints, times out of order, infinite pressures), as their own text.
kivo::Result<std::uint32_t, std::string> check_bag_contract(std::span<const std::uint8_t> bytes);

// Whether no file name of `bags` starts with "step{step}_" and ends with ".bag".
bool run_step_bag_missing(int step, std::span<const std::filesystem::path> bags);

// A run_* name that does not end in ".partial", with a bag for every step
// from 1 to 4.
bool is_complete_run_dir(std::string_view name, std::span<const std::filesystem::path> bags);

}  // namespace kivo_sdk::bundle
