// Reads arbitrary input as a calibration bag. What it decodes encodes to
// bytes that decode again the same (the input may spell a number in more
// bytes than the encoder does); a bag it accepts has as many times, joint
// angles and taxel readings as its frame count says.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kivo_tactile_calibrator/calibration_bag.hpp"

using namespace kivo_tactile_calibrator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto fields = decode_calibration_bag_fields(in);
  auto bag = decode_calibration_bag(in);
  if (bag && !fields) std::abort();
  if (!fields) return 0;
  // Pressures may hold NaN (no reading), which equals nothing: bags are
  // compared by their bytes.
  const auto bytes = encode_calibration_bag(*fields);
  auto fields_again = decode_calibration_bag_fields(bytes);
  if (!fields_again || encode_calibration_bag(*fields_again) != bytes) std::abort();
  if (!bag) return 0;
  if (bag->t.size() != bag->frames || bag->qpos.size() != std::size_t{bag->frames} * kJoints ||
      bag->pressure.size() != std::size_t{bag->frames} * kTaxels) {
    std::abort();
  }
  auto again = decode_calibration_bag(bytes);
  if (!again || encode_calibration_bag(*again) != bytes) std::abort();
  return 0;
}
