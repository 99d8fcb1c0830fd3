// Calibration bags: one step of a tactile calibration run, every paired
// sample of the glove's 24 x 31 tactile array and the hand's 20 joint angles
// with their times, kept in a file of the record's compact binary (postcard)
// encoding. Plain blocking file operations; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kivo_tactile_calibrator/error.hpp"

namespace kivo_tactile_calibrator {

inline constexpr std::string_view kBagSchema = "zuvezave_nc";
inline constexpr std::uint16_t kTactileRows = 24;
inline constexpr std::uint16_t kTactileCols = 31;
inline constexpr std::size_t kTaxels = 744;
inline constexpr std::size_t kJoints = 20;
// A bag file read back may hold at most this many bytes (256 MiB).
inline constexpr std::uint64_t kMaxBagBytes = 268'435'456;

// The ten fields in their file order.
struct CalibrationBag {
  std::string schema{kBagSchema};
  std::string pose;
  std::string hand_side;
  std::string recorded_at;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::uint32_t frames = 0;
  std::uint16_t tactile_rows = kTactileRows;
  std::uint16_t tactile_cols = kTactileCols;
  std::vector<double> t;        // seconds, one per frame
  std::vector<double> qpos;     // 20 joint angles per frame
  std::vector<float> pressure;  // 744 taxels per frame, row-major; NaN: no reading

  bool operator==(const CalibrationBag&) const = default;
};

// The layout, the lengths and then the values, first violation as InvalidBag.
TactileResult<kivo::Unit> validate_calibration_bag(const CalibrationBag& bag);

// The file bytes of a bag (not validated).
std::vector<std::uint8_t> encode_calibration_bag(const CalibrationBag& bag);

// Decodes the ten fields alone, without validating them (anything after the
// tenth field is ignored): the bag, or the decoder's own message.
kivo::Result<CalibrationBag, std::string> decode_calibration_bag_fields(std::span<const std::uint8_t> bytes);

// Decodes the bytes (anything after the tenth field is ignored) and
// validates the bag. A decoding failure is InvalidBag "bag postcard decode: ...".
TactileResult<CalibrationBag> decode_calibration_bag(std::span<const std::uint8_t> bytes);

// Writes the bag to `path` (not validated; the caller validates first),
// creating its directory: through "{name}.tmp" beside it (".bag.tmp" for a
// name without extension), fsynced, then renamed over the target. A failed
// write removes its temporary file and leaves the target as it was.
TactileResult<kivo::Unit> write_calibration_bag(const std::filesystem::path& path, const CalibrationBag& bag);

// Reads the regular file at `path` (never through a link, at most
// kMaxBagBytes) and decodes it.
TactileResult<CalibrationBag> inspect_calibration_bag(const std::filesystem::path& path);

// The paths of the entries of `dir` whose extension is exactly "bag", oldest
// modification time first (entries of one time in the directory's order).
// Their type is not checked here: inspect_calibration_bag refuses what is not
// a regular file.
TactileResult<std::vector<std::filesystem::path>> list_calibration_bags(const std::filesystem::path& dir);

}  // namespace kivo_tactile_calibrator
