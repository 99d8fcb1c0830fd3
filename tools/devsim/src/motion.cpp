/*
 * Turns the words of a `motion` command into a set of recorded files and plays them on the
 * device's streams. motion_files maps the words to pairs of resource path and file, and
 * run_motion_command loads those files and hands each one to the device with a common start time.
 * Nothing is kept here between commands: the loaded payloads pass to the device.
 */
#include "kivo_devsim/motion.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kivo_devsim/profile.hpp"

namespace kivo_devsim {

namespace {

// `path` is the full resource path on the device, and `file` is relative to the profile directory.
struct StreamFile {
  std::string path;
  std::string file;
  std::uint16_t replay_hz = 0;  // the file's sample rate, when not the profile's
};

// The IMU-mount motions' IMU files follow the glove's 200 Hz gear.
constexpr std::uint16_t kImuMountRateHz = 200;

// These names are both command words and parts of file names, and kMotionUsage repeats them by
// hand, so a new pose has to be added in all three places.
constexpr std::array<std::string_view, 4> kTactilePoses{"abduction", "claw_curl", "finger_to_palm",
                                                        "four_finger_L_thumb_in"};

constexpr std::array<std::string_view, 6> kImuSegments{"palm", "thumb", "index", "middle", "ring", "pinky"};

constexpr std::string_view kMotionUsage =
    "usage: motion hand | motion calibrate | motion tactile abduction|claw_curl|finger_to_palm|"
    "four_finger_L_thumb_in | motion imu-mount thumb|index|middle|ring|pinky|palm";

// The word count is tested before any word is indexed. w[0] is not looked at, so the caller must
// already have picked the command. A wrong count or an unknown name gives nullopt.
std::optional<std::vector<StreamFile>> motion_files(std::span<const std::string_view> w) {
  if (w.size() == 2 && w[1] == "hand") {
    std::vector<StreamFile> files{{"emf_raw_data", "replay/motion_emf_raw.bin"},
                                  {"tactile", "replay/motion_tactile.bin"},
                                  {"tactile_zones", "replay/motion_tactile_zones.bin"}};
    // Adds one IMU stream per segment, nine streams in all; "palm" gives "imu_raw/palm" from
    // "replay/motion_imu_palm.bin".
    for (const auto segment : kImuSegments) {
      files.push_back({fmt::format("imu_raw/{}", segment), fmt::format("replay/motion_imu_{}.bin", segment)});
    }
    return files;
  }
  if (w.size() == 3 && w[1] == "imu-mount") {
    for (const auto segment : kImuSegments) {
      if (w[2] != segment) continue;
      // Only the named segment's IMU stream is replaced. The EMF file leaves replay_hz at 0 and so
      // keeps the profile's rate.
      return std::vector<StreamFile>{{"emf_raw_data", fmt::format("replay/motion_imu_mount_{}_emf_raw.bin", segment)},
                                     {fmt::format("imu_raw/{}", segment),
                                      fmt::format("replay/motion_imu_mount_{}_imu.bin", segment), kImuMountRateHz}};
    }
  }
  if (w.size() == 2 && w[1] == "calibrate") {
    return std::vector<StreamFile>{{"emf_raw_data", "replay/motion_calibration_emf_raw.bin"}};
  }
  if (w.size() == 3 && w[1] == "tactile") {
    for (const auto pose : kTactilePoses) {
      if (w[2] != pose) continue;
      return std::vector<StreamFile>{{"emf_raw_data", fmt::format("replay/motion_tactile_{}_emf_raw.bin", pose)},
                                     {"tactile", fmt::format("replay/motion_tactile_{}.bin", pose)}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string run_motion_command(Device& dev, std::span<const std::string_view> w) {
  const auto files = motion_files(w);
  if (!files) return fmt::format("ERR {}\n", kMotionUsage);
  // Every file is read before any stream switches: a motion starts whole or
  // not at all.
  std::vector<std::pair<const StreamFile*, std::shared_ptr<const ReplayPayloads>>> loaded;
  for (const auto& f : *files) {
    auto payloads = read_replay_file(profile_dir() / f.file);
    if (!payloads) return fmt::format("ERR {}\n", payloads.error());
    // Keeps a pointer into `files`, which therefore has to stay alive and unchanged until the
    // streams are switched.
    loaded.emplace_back(&f, std::make_shared<const ReplayPayloads>(std::move(payloads).value()));
  }
  // The streams of one motion play from one moment on, together.
  const auto epoch = Clock::now();
  std::string out;
  for (auto& [f, payloads] : loaded) {
    auto r = dev.set_replay(f->path, std::move(payloads), epoch, f->replay_hz);
    // The MOTION lines gathered so far go ahead of the error, so the reader sees which streams had
    // already switched.
    if (!r) return out + fmt::format("ERR {}\n", r.error());
    out += fmt::format("MOTION {} {}\n", f->path, f->file);
  }
  return out + "OK\n";
}

}  // namespace kivo_devsim
