/*
 * Judges whether recorded calibration bags are fit for a bundle. check_bag_contract decodes one
 * bag and tests its schema, dimensions, array lengths and values, returning the frame count. The
 * run checks look only at names and open no bag, so a complete run may still hold one that fails
 * the contract.
 */
#include "kivo_sdk/bundle/bag_contract.hpp"

#include <fmt/format.h>

#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_tactile_calibrator/calibration_bag.hpp"

namespace kivo_sdk::bundle {

namespace tc = kivo_tactile_calibrator;

kivo::Result<std::uint32_t, std::string> check_bag_contract(std::span<const std::uint8_t> bytes) {
  auto decoded = tc::decode_calibration_bag_fields(bytes);
  if (!decoded) return kivo::err(fmt::format("bag decode failed: {}", decoded.error()));
  const tc::CalibrationBag& bag = *decoded;
  if (bag.schema != tc::kBagSchema) return kivo::err(fmt::format("bag schema {} != {}", bag.schema, tc::kBagSchema));
  if (bag.tactile_rows != kTactileRows || bag.tactile_cols != kTactileCols)
    return kivo::err(fmt::format("bag tactile dims {}x{} != expected {}x{}", bag.tactile_rows, bag.tactile_cols,
                                 kTactileRows, kTactileCols));
  // Widened to 64 bits so that the products with kJoints and kTaxels below do not wrap in 32-bit
  // arithmetic.
  const std::uint64_t frames = bag.frames;
  if (bag.t.size() != frames) return kivo::err(fmt::format("bag t len {} != frames {}", bag.t.size(), frames));
  if (bag.qpos.size() != frames * tc::kJoints)
    return kivo::err(
        fmt::format("bag qpos len {} != frames*{} = {}", bag.qpos.size(), tc::kJoints, frames * tc::kJoints));
  if (bag.pressure.size() != frames * tc::kTaxels)
    return kivo::err(
        fmt::format("bag pressure len {} != frames*{} = {}", bag.pressure.size(), tc::kTaxels, frames * tc::kTaxels));
  // The values as training checks them, so that a bag that passes here is
  // one the contact-model trainer reads.
  if (auto valid = tc::validate_calibration_bag(bag); !valid) return kivo::err(valid.error().to_string());
  return bag.frames;
}

bool run_step_bag_missing(int step, std::span<const std::filesystem::path> bags) {
  // The underscore keeps step 1 from matching a bag of step 10.
  const std::string prefix = fmt::format("step{}_", step);
  for (const auto& bag : bags) {
    const std::string name = bag.filename().string();
    if (name.starts_with(prefix) && name.ends_with(".bag")) return false;
  }
  return true;
}

bool is_complete_run_dir(std::string_view name, std::span<const std::filesystem::path> bags) {
  // A directory still named .partial is refused even when it holds a bag for each step. Extra bags
  // do not make a run incomplete.
  if (!name.starts_with("run_") || name.ends_with(".partial")) return false;
  for (int step = 1; step <= kMotionSteps; ++step)
    if (run_step_bag_missing(step, bags)) return false;
  return true;
}

}  // namespace kivo_sdk::bundle
